// An agent killed while it forces a key leaves the plain layout in place of the user's engine;
// the next agent of the session gives the engine back and forgets the note. With nothing noted,
// a new agent changes nothing.
#include <X11/keysym.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "DesktopHarness.h"

namespace desktoptest {
namespace {

constexpr const char* kForcedApp = "org.vanekey.Forced";

std::filesystem::path notePath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return std::filesystem::path(runtime != nullptr ? runtime : "/nonexistent") / "vanekey" / "set-aside-engine";
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds wait) {
    const auto giveUpAt = Clock::now() + wait;
    while (!condition()) {
        if (Clock::now() > giveUpAt) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class KilledWhileForcing : public DesktopTest {};

TEST_F(KilledWhileForcing, TheNextAgentGivesTheEngineBackAndForgetsTheNote) {
    ASSERT_NE(std::getenv("XDG_RUNTIME_DIR"), nullptr);
    std::filesystem::remove(notePath());
    companion_ = startCompanion();
    ASSERT_EQ(companion({"force-english", kForcedApp, "on"}).status, 0);
    agent_ = startAgent();
    TestApp app(kForcedApp);
    app.focus(input_, "notes-field");
    engines_.select(kPinyin);
    const std::size_t before = engines_.changes().size();
    // The comma is held: the plain layout stands in for Pinyin until its key-up.
    input_.keyDown(XK_comma);
    ASSERT_TRUE(engines_.changedTo(kUsLayout, before, kEffectWait)) << transcripts();
    ASSERT_TRUE(waitUntil([] { return std::filesystem::exists(notePath()); }, kEffectWait)) << transcripts();
    agent_->signal(SIGKILL);
    ASSERT_TRUE(agent_->waitForExit(kEffectWait));
    input_.keyUp(XK_comma);
    EXPECT_EQ(engines_.current(), kUsLayout);

    agent_ = startAgent();
    EXPECT_TRUE(engines_.waitFor(kPinyin, kEffectWait)) << transcripts();
    EXPECT_FALSE(std::filesystem::exists(notePath()));
    EXPECT_TRUE(agent_->waitForLine(
        [](const std::string& line) { return line.find("selected libpinyin again") != std::string::npos; }, 1s, 0,
        true))
        << transcripts();
}

TEST_F(KilledWhileForcing, WithNothingNotedANewAgentChangesNothing) {
    std::filesystem::remove(notePath());
    companion_ = startCompanion();
    const std::size_t before = engines_.changes().size();
    agent_ = startAgent();
    // A quit ends it in order: whatever it would have changed at start has been done by then.
    ASSERT_EQ(companion({"quit"}).status, 0);
    ASSERT_EQ(agent_->waitForExit(kEffectWait), 0) << transcripts();
    EXPECT_EQ(engines_.changes().size(), before) << transcripts();
    EXPECT_FALSE(std::filesystem::exists(notePath()));
}

}  // namespace
}  // namespace desktoptest

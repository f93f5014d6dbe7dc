// Force English Symbols and the address-bar key, for real: XTest keys into the GTK test
// application while IBus's Pinyin engine is current. The agent holds the punctuation key with
// a synchronous grab, selects the US layout, and lets the key go on.
#include <X11/keysym.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "DesktopHarness.h"

namespace desktoptest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kForcedApp = "org.vanekey.Forced";
constexpr const char* kOtherApp = "org.vanekey.Other";
constexpr const char* kBrowser = "com.google.Chrome";

struct PunctuationCase {
    const char* name;
    unsigned long keysym;
    std::vector<unsigned long> modifiers;
    const char* forced;    // what the application with Force English Symbols receives
    const char* unforced;  // what Pinyin gives elsewhere
};

const std::vector<PunctuationCase> kPunctuation = {
    {"comma", XK_comma, {}, ",", "，"},
    {"period", XK_period, {}, ".", "。"},
    {"shift-1", XK_1, {XK_Shift_L}, "!", "！"},
    {"semicolon", XK_semicolon, {}, ";", "；"},
};

class ForceEnglish : public DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        companion_ = startCompanion();
        ASSERT_EQ(companion({"force-english", kForcedApp, "on"}).status, 0);
        // The debug log says when the key grabs change.
        agent_ = startAgent({{"G_MESSAGES_DEBUG", "vanekey"}});
    }

    // The agent holds keys only while something can be forced: it takes the grabs a moment
    // after the focus moved, long before a person's next key, so the test waits for them.
    void waitForHeldKeys(bool held) {
        const auto deadline = std::chrono::steady_clock::now() + kEffectWait;
        const std::string mark = "X key grabs: keys held: ";
        auto isHeld = [&]() -> std::optional<bool> {
            for (bool fromStderr : {false, true}) {
                const auto lines = agent_->lines(fromStderr);
                for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
                    const auto at = line->find(mark);
                    if (at != std::string::npos) return line->substr(at + mark.size()) != "0";
                }
            }
            return std::nullopt;
        };
        while (isHeld() != held && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(isHeld(), held) << transcripts();
    }

    // Selects Pinyin and waits until it composes in the field, then takes the text out again.
    // IBus announces the new global engine before a fresh field's input context has it, so a
    // key typed at once could still meet the engine before; a user has long had Pinyin on.
    void selectPinyinInEffect(TestApp& app, const std::string& field) {
        engines_.select(kPinyin);
        const std::string before = app.text(field);
        input_.tap(XK_n);
        input_.tap(XK_i);
        input_.tap(XK_space);
        ASSERT_TRUE(app.waitForText(field, before + "你")) << "got \"" << app.text(field) << "\"\n" << transcripts();
        input_.tap(XK_BackSpace);
        ASSERT_TRUE(app.waitForText(field, before)) << transcripts();
    }
};

TEST_F(ForceEnglish, PunctuationIsTypedWithTheUsLayoutOnlyWhereTheAppAsksAndPinyinComesBack) {
    TestApp forced(kForcedApp);
    TestApp other(kOtherApp);
    for (const auto& key : kPunctuation) {
        SCOPED_TRACE(key.name);
        forced.focus(input_, "notes-field");
        waitForHeldKeys(true);
        engines_.select(kPinyin);
        const std::size_t changesBefore = engines_.changes().size();
        input_.tap(key.keysym, key.modifiers);
        EXPECT_TRUE(forced.waitForTextEnding("notes-field", key.forced))
            << "got \"" << forced.text("notes-field") << "\"\n"
            << transcripts();
        // The US layout was selected for the key, and Pinyin came back after its release.
        EXPECT_TRUE(engines_.changedTo(kUsLayout, changesBefore, kEffectWait)) << transcripts();
        EXPECT_TRUE(engines_.waitFor(kPinyin, kEffectWait)) << transcripts();

        other.focus(input_, "notes-field");
        waitForHeldKeys(false);
        const std::size_t otherChanges = engines_.changes().size();
        input_.tap(key.keysym, key.modifiers);
        EXPECT_TRUE(other.waitForTextEnding("notes-field", key.unforced))
            << "got \"" << other.text("notes-field") << "\"\n"
            << transcripts();
        EXPECT_EQ(engines_.changes().size(), otherChanges)
            << "the engine changed in an application without the setting";
    }
}

// Where nothing can be forced the agent holds no key back: stopped (SIGSTOP), it freezes
// nothing there. (Where it holds keys, the X server waits for it as long as it is stopped.)
TEST_F(ForceEnglish, AStoppedAgentFreezesNoKeyWhereNothingIsForced) {
    TestApp other(kOtherApp);
    other.focus(input_, "notes-field");
    waitForHeldKeys(false);
    engines_.select(kUsLayout);
    agent_->signal(SIGSTOP);
    input_.tap(XK_comma);
    input_.tap(XK_a);
    const bool arrived = other.waitForTextEnding("notes-field", ",a", 2s).has_value();
    agent_->signal(SIGCONT);
    EXPECT_TRUE(arrived) << "got \"" << other.text("notes-field") << "\"\n" << transcripts();
}

TEST_F(ForceEnglish, EachForcedKeyOfARunIsForcedAgain) {
    // Key after key, each typed once Pinyin is back from the one before and a BackSpace took it
    // out again: the agent must decide each against the engine current then, whatever it
    // selected and restored before.
    TestApp forced(kForcedApp);
    forced.focus(input_, "notes-field");
    waitForHeldKeys(true);
    selectPinyinInEffect(forced, "notes-field");
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE("key " + std::to_string(i + 1));
        input_.tap(XK_comma);
        ASSERT_TRUE(forced.waitForText("notes-field", ",")) << "got \"" << forced.text("notes-field") << "\"\n"
                                                            << transcripts();
        ASSERT_TRUE(engines_.waitFor(kPinyin, kEffectWait)) << transcripts();
        input_.tap(XK_BackSpace);
        ASSERT_TRUE(forced.waitForText("notes-field", "")) << transcripts();
    }
}

TEST_F(ForceEnglish, LettersAndTheUsLayoutPassUntouched) {
    TestApp forced(kForcedApp);
    forced.focus(input_, "notes-field");
    waitForHeldKeys(true);
    // Letters go through Pinyin's composition, which the agent leaves alone: no engine change.
    engines_.select(kPinyin);
    const std::size_t before = engines_.changes().size();
    input_.tap(XK_n);
    input_.tap(XK_i);
    input_.tap(XK_space);
    EXPECT_TRUE(forced.waitForTextEnding("notes-field", "你")) << "got \"" << forced.text("notes-field") << "\"\n"
                                                               << transcripts();
    EXPECT_EQ(engines_.changes().size(), before) << transcripts();

    // With the US layout already current a punctuation key selects nothing, and nothing is
    // restored after it.
    engines_.select(kUsLayout);
    const std::size_t usBefore = engines_.changes().size();
    input_.tap(XK_comma);
    EXPECT_TRUE(forced.waitForTextEnding("notes-field", "你,")) << transcripts();
    input_.tap(XK_a);
    EXPECT_TRUE(forced.waitForTextEnding("notes-field", "你,a")) << transcripts();
    EXPECT_EQ(engines_.changes().size(), usBefore) << transcripts();
}

TEST_F(ForceEnglish, AddressBarKeySelectsTheUsLayoutInABrowserOnly) {
    ASSERT_EQ(companion({"browser-address", "on"}).status, 0);
    TestApp browser(kBrowser);
    TestApp other(kOtherApp);

    // Elsewhere the key changes nothing: the comma after it still goes through Pinyin.
    other.focus(input_, "address-bar");
    waitForHeldKeys(false);
    engines_.select(kPinyin);
    input_.tap(XK_l, {XK_Control_L});
    input_.tap(XK_comma);
    EXPECT_TRUE(other.waitForTextEnding("address-bar", "，")) << transcripts();
    EXPECT_EQ(engines_.current(), kPinyin);

    browser.focus(input_, "address-bar");
    waitForHeldKeys(true);
    engines_.select(kPinyin);
    input_.tap(XK_l, {XK_Control_L});
    EXPECT_TRUE(engines_.waitFor(kUsLayout, kEffectWait)) << transcripts();
}

TEST_F(ForceEnglish, TurnedOffInTheReplacedTargetOfALinkTheCommaGoesThroughPinyinAgain) {
    // The settings file becomes a link into a folder of dotfiles, whose tool then replaces the
    // target by rename: the change is in no event of the settings folder.
    namespace fs = std::filesystem;
    TestApp forced(kForcedApp);
    forced.focus(input_, "notes-field");
    waitForHeldKeys(true);
    selectPinyinInEffect(forced, "notes-field");
    input_.tap(XK_comma);
    ASSERT_TRUE(forced.waitForText("notes-field", ",")) << transcripts();
    ASSERT_TRUE(engines_.waitFor(kPinyin, kEffectWait)) << transcripts();
    input_.tap(XK_BackSpace);
    ASSERT_TRUE(forced.waitForText("notes-field", "")) << transcripts();

    const fs::path settings = settingsPath();
    const fs::path dotfiles = settings.parent_path().parent_path().parent_path() / "dotfiles";
    const fs::path target = dotfiles / settings.parent_path().filename() / settings.filename();
    fs::create_directories(target.parent_path());
    fs::copy_file(settings, target, fs::copy_options::overwrite_existing);
    const fs::path link = settings.string() + ".link";
    fs::create_symlink(target, link);
    fs::rename(link, settings);
    ASSERT_EQ(runCommand({companionProgram(), "--real-desktop", "force-english", kForcedApp, "off"},
                         {{"XDG_CONFIG_HOME", dotfiles.string()}})
                  .status,
              0);
    ASSERT_TRUE(fs::is_symlink(settings)) << "the companion wrote the link's target";

    // The agent hears of the change a moment after the file changed: the first comma may come
    // before it.
    bool isPinyin = false;
    for (int attempt = 0; attempt < 5; ++attempt) {
        input_.tap(XK_comma);
        isPinyin = forced.waitForText("notes-field", "，", std::chrono::milliseconds(500)).has_value();
        if (isPinyin) break;
        ASSERT_TRUE(forced.waitForText("notes-field", ",")) << transcripts();
        ASSERT_TRUE(engines_.waitFor(kPinyin, kEffectWait)) << transcripts();
        input_.tap(XK_BackSpace);
        ASSERT_TRUE(forced.waitForText("notes-field", "")) << transcripts();
    }
    EXPECT_TRUE(isPinyin) << "every comma was still forced\n" << transcripts();
    std::error_code ignored;
    fs::remove(settings, ignored);
    fs::remove_all(dotfiles, ignored);
}

}  // namespace
}  // namespace desktoptest

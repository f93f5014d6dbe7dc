// The companion watch and the quit request.
#include <gtest/gtest.h>

#include "Sim/SimAccessibility.h"
#include "Sim/SimDispatch.h"
#include "Sim/SimNotifications.h"
#include "VanekeyAgent/QXPermissionManager.h"
#include "support/AgentHarness.h"

namespace {

using platform::seconds;
using testing_support::AgentHarness;

// One row of the launch table. An absent identifier stands for an application that reports none,
// and the expected outcome holds at the first check as well as half a minute later.
struct RunningAppsCase {
    const char* description;
    std::vector<std::optional<std::string>> bundleIdentifiers;
    bool agentKeepsRunning;
};

class CompanionPresenceAtLaunch : public ::testing::TestWithParam<RunningAppsCase> {};

TEST_P(CompanionPresenceAtLaunch, DecidesAtTheFirstCheck) {
    AgentHarness h;
    // These applications start before the agent, because its first check follows the launch
    // directly and judges by what is running then.
    for (const auto& id : GetParam().bundleIdentifiers)
        h.desktop.workspace().launch(sim::AppSpec{id, "App", {}, false});
    h.launchAgent();
    // The first check runs at once, right after the launch sequence.
    EXPECT_EQ(h.desktop.isAgentRunning(), GetParam().agentKeepsRunning);
    // Later checks fall within this span, so a surviving agent has to keep passing them.
    h.desktop.runFor(seconds(30));
    EXPECT_EQ(h.desktop.isAgentRunning(), GetParam().agentKeepsRunning);
}

// The rows pin down the match: an identifier has to begin with the companion's, letter case
// included. A trailing ".helper" therefore still counts, while a leading "x." does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompanionPresenceAtLaunch,
    ::testing::Values(RunningAppsCase{"no companion", {"com.apple.TextEdit"}, false},
                      RunningAppsCase{"direct edition", {"com.apple.TextEdit", "cn.tarnwick.VanekeyPlus"}, true},
                      RunningAppsCase{"store edition", {"com.tarnwick.vanekey"}, true},
                      RunningAppsCase{"a longer identifier with the prefix", {"cn.tarnwick.VanekeyPlus.helper"}, true},
                      RunningAppsCase{"the prefix further in", {"x.cn.tarnwick.VanekeyPlus"}, false},
                      RunningAppsCase{"other letter case", {"cn.tarnwick.vanekeyplus", "COM.TARNWICK.VANEKEY"}, false},
                      RunningAppsCase{"apps without bundle identifier", {std::nullopt, std::nullopt}, false}),
    [](const auto& info) {
        // GoogleTest accepts letters, digits and underscores in a parameter name, so "direct
        // edition" becomes "direct_edition". Descriptions must stay distinct after that
        // replacement.
        std::string name = info.param.description;
        // isalnum is undefined for a negative char, hence the cast.
        std::replace_if(
            name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
        return name;
    });

TEST(CompanionWatch, EndsTheAgentAtTheNextCheckAfterTheCompanionQuits) {
    AgentHarness h;
    auto companion = h.launchCompanion();
    platform::Time launched = h.desktop.now();
    auto agent = h.launchAgent();

    h.desktop.runFor(seconds(7));
    // The quit falls between two checks. The watch polls, so nothing happens at seven seconds and
    // the agent lives on until the check at ten.
    h.desktop.workspace().quit(companion);
    h.desktop.runUntil(launched + seconds(9.999));
    EXPECT_TRUE(h.desktop.isAgentRunning());
    h.desktop.runUntil(launched + seconds(10));
    EXPECT_TRUE(h.desktop.hasAgentTerminated());

    auto terminations = h.desktop.effects().ofKind(sim::EffectKind::terminated);
    ASSERT_EQ(terminations.size(), 1u);
    EXPECT_EQ(terminations[0].time - launched, seconds(10));
    EXPECT_EQ(agent->timer(), nullptr);
}

TEST(CompanionWatch, StopsCheckingOnceTheCompanionIsFoundMissing) {
    AgentHarness h;
    // Trusted, so the accessibility monitor ends at launch and the watch's tasks run alone.
    h.desktop.accessibility().setTrusted(true);
    auto companion = h.launchCompanion();
    auto agent = h.launchAgent();
    // Skipped, so the permission watch's ticks do not come between the watch's tasks.
    QXPermissionManager::shared()->handleSkip();
    // The one timer left is the companion watch.
    EXPECT_EQ(h.desktop.dispatch().activeTimerCount(), 1u);
    h.desktop.workspace().quit(companion);
    // The check alone: the termination it asks for still waits on the main queue, and no
    // further check can come, however long that takes.
    ASSERT_TRUE(h.desktop.scheduler().runNextTask());
    EXPECT_TRUE(h.desktop.isAgentRunning());
    EXPECT_EQ(h.desktop.dispatch().activeTimerCount(), 0u);
    EXPECT_NE(agent->timer(), nullptr) << "the field is cleared on the main queue";
    // This second task is the queued termination, which also clears the timer field.
    ASSERT_TRUE(h.desktop.scheduler().runNextTask());
    EXPECT_TRUE(h.desktop.hasAgentTerminated());
    EXPECT_EQ(agent->timer(), nullptr);
}

// The request's object is compared whole and with letter case, so the lowercase spelling and a
// request without an object both leave the agent running.
TEST(CompanionWatch, TheQuitRequestEndsTheAgentAtOnceOnlyWithTheAgentsIdentifier) {
    struct Request {
        std::optional<std::string> object;
        bool ends;
    };
    for (const auto& request :
         {Request{std::nullopt, false}, Request{"cn.tarnwick.VanekeyPlus", false},
          Request{"cn.tarnwick.vanekeyagent", false}, Request{"cn.tarnwick.VanekeyAgent", true}}) {
        AgentHarness h;
        h.launchCompanion();
        h.launchAgent();
        h.desktop.runFor(seconds(1));
        h.desktop.notifications().postFromOtherProcess("TerminateVanekeyAgent", request.object);
        // Runs what is due without moving the clock, so an end seen here comes from the request
        // and not from a later check.
        h.desktop.runDue();
        EXPECT_EQ(h.desktop.hasAgentTerminated(), request.ends) << request.object.value_or("(no object)");
    }
}

}  // namespace

// Launching the agent again after it ended: a new process with nothing of the old one; a
// launch while it runs is refused.
#include <gtest/gtest.h>

#include "Scenario/Scenario.h"
#include "Sim/Desktop.h"
#include "Sim/SimAccessibility.h"
#include "Sim/SimEvents.h"
#include "Sim/SimNotifications.h"
#include "Sim/SimNotifyCenters.h"
#include "support/AgentHarness.h"
#include "support/ScenarioRun.h"

namespace {

TEST(AgentRelaunch, ANewProcessStartsWithNothingOfTheOldOne) {
    testing_support::AgentHarness harness;
    auto& desktop = harness.desktop;
    desktop.accessibility().setTrusted(true);
    harness.launchCompanion();
    auto first = harness.launchAgent();
    desktop.runFor(platform::seconds(2));
    const auto observers = desktop.notifications().registrations().size();
    const auto cObservers = desktop.notifications().cRegistrations().size();
    const auto darwinObservers = desktop.notifyCenters().registrations().size();
    const auto taps = desktop.events().tapCount();
    ASSERT_GT(observers, 0U);
    desktop.terminateAgent();
    ASSERT_TRUE(desktop.hasAgentTerminated());
    const auto oldPid = desktop.workspace().agentPid();
    first.reset();

    auto second = harness.launchAgent();
    desktop.runFor(platform::seconds(2));
    EXPECT_TRUE(desktop.isAgentRunning());
    EXPECT_NE(desktop.workspace().agentPid(), oldPid);
    // The same registrations as the first process made, not twice as many.
    EXPECT_EQ(desktop.notifications().registrations().size(), observers);
    EXPECT_EQ(desktop.notifications().cRegistrations().size(), cObservers);
    EXPECT_EQ(desktop.notifyCenters().registrations().size(), darwinObservers);
    EXPECT_EQ(desktop.events().tapCount(), taps);
    // Its timers run: it still checks for its companion and ends when that quits.
    desktop.workspace().quitAll("cn.tarnwick.VanekeyPlus");
    desktop.runFor(platform::seconds(6));
    EXPECT_TRUE(desktop.hasAgentTerminated());
}

TEST(AgentRelaunch, AScenarioLaunchesAgainAfterTheEndAndIsRefusedWhileItRuns) {
    auto outcome = testing_support::runScenario(
        "accessibility grant\n"
        "app launch com.apple.TextEdit --name TextEdit --front\n"
        "agent launch\n"
        "expect agent terminated\n"
        "companion launch\n"
        "agent launch\n"
        "expect agent running\n"
        "expect tap armed --within 1s\n"
        "agent launch\n"
        "expect agent running\n");
    EXPECT_EQ(outcome.status, 2) << outcome.errors;
    EXPECT_NE(outcome.transcript.find("agent launches again, as a new process"), std::string::npos)
        << outcome.transcript;
    EXPECT_NE(outcome.transcript.find("✓ a keyboard tap armed"), std::string::npos) << outcome.transcript;
    EXPECT_NE(outcome.errors.find("test.scenario:9: agent launch refused: the agent is running already"),
              std::string::npos)
        << outcome.errors;
    // The run stops at the refusal.
    EXPECT_EQ(outcome.transcript.find("> expect agent running", outcome.transcript.find("refused")), std::string::npos)
        << outcome.transcript;
}

}  // namespace

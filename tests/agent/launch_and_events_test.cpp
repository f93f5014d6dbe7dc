// Launch wiring: the global monitor, the Fn state, location set-up mode and the observers.
#include <gtest/gtest.h>

#include "Sim/SimEvents.h"
#include "Sim/SimNotifications.h"
#include "support/AgentHarness.h"

namespace {

using platform::SuspensionBehavior;
using testing_support::AgentHarness;

// The launch is checked from outside: what the delegate asked of the event and notification
// doubles, and in which order. No event or notification is sent here, so the test covers the
// wiring alone and says nothing of what the callbacks do.
TEST(Launch, InstallsOneMonitorAndTheFourObserversInOrder) {
    AgentHarness h;
    h.launchCompanion();
    auto agent = h.launchAgent();

    // Comparing the whole vector checks two things at once: exactly one monitor is installed, and
    // its mask has this value and no extra event types.
    EXPECT_EQ(h.desktop.events().monitorMasks(), std::vector<std::uint64_t>{4102});
    auto registrations = h.desktop.notifications().registrations();
    // This must be an ASSERT, because the loop below indexes registrations up to expected.size()
    // and would read past the end of a shorter list.
    ASSERT_EQ(registrations.size(), 4u);
    // The order here is the order of registration. An empty object means the observer takes the
    // notification from any sender; the terminate observer alone is tied to one object.
    const std::vector<std::pair<std::string, std::optional<std::string>>> expected{
        {"StartSetUpSwitchInputByLocation", std::nullopt},
        {"StopSetUpSwitchInputByLocation", std::nullopt},
        {"TerminateVanekeyAgent", "cn.tarnwick.VanekeyAgent"},
        {"UninstallVanekeyAgent", std::nullopt},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(registrations[i].name, expected[i].first);
        EXPECT_EQ(registrations[i].object, expected[i].second);
        EXPECT_EQ(registrations[i].behavior, SuspensionBehavior::deliverImmediately);
    }
    EXPECT_TRUE(agent->applicationSupportsSecureRestorableState());
}

// The delegate is made directly, not through launchAgent(), so that the test holds the reference
// it later drops. A callback that kept a strong reference to the delegate would keep it alive
// after reset(), and the monitor and observers would still be listed.
TEST(Launch, TheDelegateOwnsItsSubscriptions) {
    AgentHarness h;
    h.launchCompanion();
    auto delegate = std::make_shared<AppDelegate>();
    delegate->applicationDidFinishLaunching(
        platform::Notification{"NSApplicationDidFinishLaunchingNotification", std::nullopt, nullptr});
    EXPECT_EQ(h.desktop.events().monitorMasks().size(), 1u);
    EXPECT_EQ(h.desktop.notifications().registrations().size(), 4u);

    delegate.reset();
    EXPECT_TRUE(h.desktop.events().monitorMasks().empty());
    EXPECT_TRUE(h.desktop.notifications().registrations().empty());
}

TEST(Launch, ANotificationSentBeforeTheObserversExistIsLost) {
    AgentHarness h;
    h.launchCompanion();
    h.desktop.notifications().postFromOtherProcess("StartSetUpSwitchInputByLocation");
    auto agent = h.launchAgent();
    // A full second is run, not just the work already due, so a notification that was queued and
    // delivered late would also be caught.
    h.desktop.runFor(platform::seconds(1));
    EXPECT_FALSE(agent->isSettingLocation());
}

// Each step passes the complete set of modifier flags after a change, not the one key that
// changed.
TEST(Launch, TheFunctionKeyStateFollowsModifierChanges) {
    AgentHarness h;
    h.launchCompanion();
    auto agent = h.launchAgent();
    auto& events = h.desktop.events();

    struct Step {
        std::uint64_t flags;
        bool fnHeld;
    };
    // Only the 0x800000 bit decides. With 0x20000 added the state stays true, so comparing for
    // equality would fail; with 0x20000 alone it turns false although the flags are not zero.
    for (auto step : {Step{0x800000, true}, Step{0x800000 | 0x20000, true}, Step{0x20000, false}, Step{0x800000, true},
                      Step{0, false}}) {
        events.flagsChanged(step.flags);
        h.desktop.runDue();
        EXPECT_EQ(agent->isFnKeyPressed(), step.fnHeld) << "flags " << std::hex << step.flags;
    }
}

// A global monitor gets events bound for other applications only. With the agent itself active,
// even flags that hold the Fn bit leave the state false.
TEST(Launch, EventsInTheAgentsOwnWindowsAreNotSeen) {
    AgentHarness h;
    h.launchCompanion();
    auto agent = h.launchAgent();
    h.desktop.workspace().activate(*h.desktop.workspace().agentPid());
    h.desktop.events().flagsChanged(0x800000);
    h.desktop.runDue();
    EXPECT_FALSE(agent->isFnKeyPressed());
}

TEST(LocationSetUpMode, FollowsTheCompanionAndIsIdempotent) {
    AgentHarness h;
    h.launchCompanion();
    auto agent = h.launchAgent();
    auto& center = h.desktop.notifications();

    struct Step {
        const char* name;
        std::optional<std::string> object;
        bool modeAfter;
    };
    // The steps share one agent, so each starts from the mode the last one left. Stop before any
    // Start is harmless, a second Start keeps the mode on, and an unknown name changes nothing.
    // The steps with an object show that the sender is ignored.
    const Step steps[] = {
        {"StopSetUpSwitchInputByLocation", std::nullopt, false},
        {"StartSetUpSwitchInputByLocation", std::nullopt, true},
        {"StartSetUpSwitchInputByLocation", "anyone", true},
        {"SomethingElse", std::nullopt, true},
        {"StopSetUpSwitchInputByLocation", "cn.tarnwick.VanekeyPlus", false},
        {"StopSetUpSwitchInputByLocation", std::nullopt, false},
    };
    for (const auto& step : steps) {
        center.postFromOtherProcess(step.name, step.object);
        h.desktop.runDue();
        EXPECT_EQ(agent->isSettingLocation(), step.modeAfter) << step.name;
    }
}

}  // namespace

// The permission watch and the launch permission offer: when the window comes up, goes and comes
// back, what Skip and Quit end, and which builds offer the window at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Value.h"
#include "Sim/SimAccessibility.h"
#include "Sim/SimBundles.h"
#include "Sim/SimUI.h"
#include "Store/PreferencesFile.h"
#include "VanekeyAgent/QXPermissionItem.h"
#include "VanekeyAgent/QXPermissionManager.h"
#include "VanekeyAgent/QXPermissionWindowController.h"
#include "support/AgentHarness.h"
#include "support/TestFiles.h"

namespace {

namespace fs = std::filesystem;
using platform::Duration;
using platform::seconds;
using sim::EffectKind;
using testing_support::AgentHarness;
// GoogleTest finds it by argument-dependent lookup, which the check does not see.
using testing_support::PrintTo;  // NOLINT(misc-unused-using-decls)

// Launches the agent on a simulated clock and checks, in seconds since launch, when the permission
// window is shown and closed. The manager's timer ticks once a second and tests the permissions on
// every second tick; the third failed test brings the window up and starts the count again, which
// gives 6, 12, 18 and so on. While it is up, the window also refreshes itself each second, so a
// grant is noticed between tests. The last tests cover the step before all this, where the version
// and build in the bundle decide whether the watch starts.
const std::string kTitle = "Vanekey Agent Permissions";
const std::string kDesc = "Lets Vanekey switch the input source as you click and type";
const std::string kTutorial = "https://www.tarnwick.cn/vanekey/help/permissions";

// The agent launched on its own build, which offers the window, with the companion running.
struct LaunchedAgent {
    // Declared first and so destroyed last: the agent and manager references below are released
    // while the desktop still exists.
    AgentHarness h;
    std::shared_ptr<AppDelegate> agent;
    std::shared_ptr<QXPermissionManager> manager;
    platform::Time launched;

    // The order matters: the companion and the trust are in place before the agent launches, and
    // the time is noted just before it, so that 0 is the launch itself. shared() is asked
    // afterwards and gives the manager which the launch has set up.
    explicit LaunchedAgent(bool trusted = false) {
        h.launchCompanion();
        h.desktop.accessibility().setTrusted(trusted);
        launched = h.desktop.now();
        agent = h.launchAgent();
        manager = QXPermissionManager::shared();
    }
    // Takes a moment and not a span: runTo(12.5) after runTo(6.5) moves the clock on by 6 seconds.
    void runTo(double sinceLaunch) { h.desktop.runUntil(launched + seconds(sinceLaunch)); }
    double sinceLaunch() const { return std::chrono::duration<double>(h.desktop.now() - launched).count(); }
    // When the window was brought to the front or closed, in seconds since launch.
    std::vector<double> times(EffectKind kind) const {
        std::vector<double> out;
        for (const auto& effect : h.desktop.effects().ofKind(kind)) {
            // Also guards the callers: a window of any other title shown or closed in the run
            // fails the test here.
            EXPECT_EQ(effect.subject, kTitle);
            out.push_back(std::chrono::duration<double>(effect.time - launched).count());
        }
        return out;
    }
    std::vector<double> shown() const { return times(EffectKind::windowShown); }
    std::vector<double> closed() const { return times(EffectKind::windowClosed); }
    // Finds a button by its visible title, as a user would. It gives null when the window is not
    // on screen or the manager holds no controller, so callers assert the result before they
    // click.
    std::shared_ptr<platform::ui::Button> button(std::string_view title) {
        auto window = h.desktop.ui().windowTitled(kTitle);
        if (!window || !manager->permissionWC()) return nullptr;
        auto& vc = *manager->permissionWC()->permissionVC();
        for (const auto& candidate : {vc.quitBtn(), vc.skipBtn(), vc.lookBtn()}) {
            if (candidate->title == title) return candidate;
        }
        return nullptr;
    }
};

TEST(PermissionWatch, WithoutTrustTheWindowComesUpSixSecondsAfterLaunchAndEverySixSeconds) {
    LaunchedAgent a;
    // One millisecond before the third test at 6, to show that the two failed tests at 2 and 4
    // bring nothing up.
    a.runTo(5.999);
    EXPECT_TRUE(a.shown().empty());
    a.runTo(24.5);
    // Six seconds apart because the count starts again at each bring-up: three tests, two seconds
    // each.
    EXPECT_EQ(a.shown(), (std::vector<double>{6, 12, 18, 24}));
    EXPECT_TRUE(a.closed().empty());
    auto shown = a.h.desktop.effects().ofKind(EffectKind::windowShown);
    EXPECT_EQ(shown.front().detail, "height 280");
    // One window, brought forward again and again.
    EXPECT_EQ(a.h.desktop.ui().windowsOnScreen().size(), 1u);
}

struct GrantCase {
    std::string name;
    // Must lie after the bring-up at 6 and before the next one at 12, since the test expects
    // exactly one showing by then.
    double grantedAt;  // seconds after launch; the window came up at 6
    double closedAt;
    // After a withdrawal at 40 s. The failed tests before the grant still count: a pass does
    // not reset them, only a bring-up does.
    double shownAgainAt;
};

class PermissionWatchGrant : public ::testing::TestWithParam<GrantCase> {};

TEST_P(PermissionWatchGrant, ClosesTheWindowWithinASecondAndKeepsWatching) {
    const auto& c = GetParam();
    LaunchedAgent a;
    int passed = 0;
    // Counts the calls, since the handler must run once when the window goes and not at each later
    // test that passes.
    a.manager->setAllAuthPassedHandler([&] { ++passed; });
    a.runTo(c.grantedAt);
    ASSERT_EQ(a.shown(), std::vector<double>{6});
    a.h.desktop.accessibility().setTrusted(true);
    a.runTo(c.grantedAt + 1);
    EXPECT_EQ(a.closed(), std::vector<double>{c.closedAt});
    // A check on the table as well: whichever of the two timers notices the grant, the next tick
    // is at most a second away.
    EXPECT_LE(c.closedAt - c.grantedAt, 1.0);
    EXPECT_EQ(a.manager->permissionWC(), nullptr);
    EXPECT_EQ(passed, 1);
    // Unlike Skip, a grant leaves the timer running; the second half of the test depends on it.
    EXPECT_TRUE(a.manager->monitorTimer() && a.manager->monitorTimer()->isValid());

    // Granted from then on: tests pass with no window held, and run nothing.
    a.runTo(40);
    EXPECT_EQ(a.shown().size(), 1u);
    EXPECT_EQ(passed, 1);

    // Withdrawn: the watch still runs, so the window is back at the third failed test.
    a.h.desktop.accessibility().setTrusted(false);
    // 47 lies past the latest expected return at 46 and before a further bring-up could follow.
    a.runTo(47);
    EXPECT_EQ(a.shown(), (std::vector<double>{6, c.shownAgainAt}));
}

// Tests fall on even seconds and refreshes on whole ones: a grant at 6.5 is seen by the refresh at
// 7, one at 7.5 by the test at 8, one at 8.999 by the refresh at 9. After the withdrawal at 40,
// failures come at 42, 44 and 46, so the window returns at 46. In the last case the test at 8 had
// already failed and still counts, so 42 and 44 complete the three.
INSTANTIATE_TEST_SUITE_P(Moments, PermissionWatchGrant,
                         ::testing::Values(GrantCase{"BeforeARefreshTick", 6.5, 7,
                                                     46},  // the window's own refresh sees it
                                           GrantCase{"BeforeATestTick", 7.5, 8, 46},  // the test sees it
                                           GrantCase{"AfterAFailedTest", 8.999, 9, 44}),
                         [](const auto& info) { return info.param.name; });

TEST(PermissionWatch, SkipEndsTheWatchForGood) {
    // The handler is optional, and Skip must do the same work with or without one.
    for (bool withHandler : {false, true}) {
        SCOPED_TRACE(withHandler ? "with a skip handler" : "without one");
        LaunchedAgent a;
        int skipped = 0;
        if (withHandler) a.manager->setSkipHandler([&] { ++skipped; });
        a.runTo(6.5);
        auto skip = a.button("Skip");
        ASSERT_TRUE(skip);
        skip->performClick();
        // The close is logged at the moment of the click, without waiting for a tick.
        EXPECT_EQ(a.closed(), std::vector<double>{6.5});
        EXPECT_EQ(a.manager->permissionWC(), nullptr);
        EXPECT_EQ(a.manager->monitorTimer(), nullptr);
        EXPECT_TRUE(a.manager->isSkipped());
        EXPECT_EQ(skipped, withHandler ? 1 : 0);
        // Long enough for nineteen further bring-ups at the six-second pace, if the watch were
        // still running.
        a.runTo(120);
        EXPECT_EQ(a.shown().size(), 1u);
        EXPECT_TRUE(a.h.desktop.isAgentRunning());
    }
}

TEST(PermissionWatch, QuitRunsTheHandlerAndEndsTheAgent) {
    for (bool withHandler : {false, true}) {
        SCOPED_TRACE(withHandler ? "with a quit handler" : "without one");
        LaunchedAgent a;
        int quits = 0;
        if (withHandler) a.manager->setQuitHandler([&] { ++quits; });
        a.runTo(6.5);
        auto quit = a.button("Quit App");
        ASSERT_TRUE(quit);
        quit->performClick();
        EXPECT_EQ(quits, withHandler ? 1 : 0);
        // Quit ends the process even when no handler was set, and with a handler it does both.
        EXPECT_TRUE(a.h.desktop.hasAgentTerminated());
        // The test holds its own reference to the manager, so it can still be asked after the
        // agent has ended. Quitting must not pass for skipping.
        EXPECT_FALSE(a.manager->isSkipped());
    }
}

TEST(PermissionWatch, AWindowClosedByTheUserComesBackTheSameAtTheNextBringUp) {
    LaunchedAgent a;
    a.runTo(6.5);
    auto held = a.manager->permissionWC();
    ASSERT_TRUE(held);
    // Kept to compare identity later: a rebuilt list would put a different object in this place.
    auto row = held->permissionVC()->box()->contentView()->subviews().at(0);
    auto window = a.h.desktop.ui().frontWindow();
    // Closes the window itself and not through a button, so the manager keeps its controller and
    // the watch goes on.
    window->close();
    EXPECT_EQ(a.closed(), std::vector<double>{6.5});
    EXPECT_EQ(a.manager->permissionWC(), held) << "still held, hidden";
    a.runTo(12.5);
    // The return is at 12, as if the window had never been closed: the close at 6.5 does not shift
    // the count.
    EXPECT_EQ(a.shown(), (std::vector<double>{6, 12}));
    EXPECT_EQ(a.h.desktop.ui().frontWindow(), window);
    EXPECT_EQ(held->permissionVC()->box()->contentView()->subviews().at(0), row) << "no rows rebuilt";
}

TEST(PermissionWatch, TrustAtLaunchShowsNothingWhileTheTimerTicksOn) {
    LaunchedAgent a(true);
    a.runTo(10);
    // A baseline after ten seconds, so queries made during the launch do not count. The tests from
    // 12 to 60 then fall in the measured stretch.
    std::size_t queries = a.h.desktop.accessibility().callCount();
    a.runTo(60);
    EXPECT_TRUE(a.shown().empty());
    EXPECT_TRUE(a.manager->monitorTimer() && a.manager->monitorTimer()->isValid());
    // A test every second tick: 25 in 50 seconds, and nobody else asks once trusted.
    EXPECT_EQ(a.h.desktop.accessibility().callCount() - queries, 25u);
}

TEST(PermissionWatch, AnEmptyListPassesEveryTestAndRunsNoCallback) {
    AgentHarness h;
    h.desktop.accessibility().setTrusted(false);
    // Its own manager on a desktop with no agent launched, so no launch offer interferes with the
    // list under test.
    auto manager = std::make_shared<QXPermissionManager>();
    int passed = 0;
    manager->setAllAuthPassedHandler([&] { ++passed; });
    EXPECT_TRUE(manager->allAuthPassed());
    manager->monitorPermissionAuthTypes({}, 2);
    h.desktop.runFor(seconds(60));
    EXPECT_EQ(manager->permissionWC(), nullptr);
    EXPECT_TRUE(h.desktop.effects().ofKind(EffectKind::windowShown).empty());
    // Passing alone does not run the handler: it ran in the grant test when a window was held and
    // closed, and here there was never one.
    EXPECT_EQ(passed, 0);
}

TEST(PermissionWatch, ANewListReplacesTheTimerAndKeepsTheCountersAndTheWindow) {
    LaunchedAgent a;
    a.runTo(6.5);
    auto held = a.manager->permissionWC();
    // Held here so that it can still be asked after the manager has let go of it.
    auto oldTimer = a.manager->monitorTimer();
    ASSERT_TRUE(held && oldTimer);
    a.manager->monitorPermissionAuthTypes({std::make_shared<QXPermissionModel>(QXPermissionAuthType::accessibility, ""),
                                           std::make_shared<QXPermissionModel>(QXPermissionAuthType::fullDisk, "")},
                                          2);
    // The old timer has to be stopped, otherwise two timers would advance the same counters.
    EXPECT_FALSE(oldTimer->isValid());
    EXPECT_EQ(a.manager->authTypes().size(), 2u);
    // The new timer's first tick is a second on; the third failed test after it brings up the
    // window that is held, still with its one row.
    a.runTo(12.6);
    // Ticks now fall on 7.5, 8.5 and so on, which puts the tests at 8.5, 10.5 and 12.5; on the old
    // timer the window would have come at 12.
    EXPECT_EQ(a.shown(), (std::vector<double>{6, 12.5}));
    EXPECT_EQ(a.manager->permissionWC(), held);
    // The new list has two entries but the held window was built from the old one, and bringing it
    // forward does not rebuild its rows.
    EXPECT_EQ(held->permissionVC()->box()->contentView()->subviews().size(), 1u);
}

// The launch offer.

TEST(LaunchPermissionOffer, WatchesAccessibilityWithTheLocalisedNoteAndTheTutorialPage) {
    struct Language {
        std::string language;
        std::string desc;
    };
    for (const auto& l : {Language{"en", kDesc}, Language{"zh-Hans", "用于在你点击和输入时自动切换输入法"}}) {
        SCOPED_TRACE(l.language);
        // A new desktop for each language, so the shared manager and its list come from this
        // launch alone.
        AgentHarness h;
        // Set before the launch, because the note is expected in the model as soon as the launch
        // is over.
        h.desktop.bundles().setPreferredLanguages({l.language});
        h.launchCompanion();
        auto agent = h.launchAgent();
        EXPECT_TRUE(agent->shouldShowPermissionWindow());
        auto manager = QXPermissionManager::shared();
        ASSERT_EQ(manager->authTypes().size(), 1u);
        EXPECT_EQ(manager->authTypes()[0]->authType, QXPermissionAuthType::accessibility);
        EXPECT_EQ(manager->authTypes()[0]->desc, l.desc);
        EXPECT_EQ(manager->tutorialLink(), kTutorial);
        EXPECT_TRUE(manager->monitorTimer() && manager->monitorTimer()->isValid());
        EXPECT_FALSE(manager->permissionWC()) << "the offer shows no window itself";
        // The launch sequence's other timers run beside the watch.
        EXPECT_TRUE(agent->timer());
        EXPECT_TRUE(agent->permissionMonitorTimer());

        // Six seconds is the third failed test, the first moment at which a window and its row
        // exist to be looked at.
        h.desktop.runFor(seconds(6));
        ASSERT_TRUE(manager->permissionWC());
        auto& vc = *manager->permissionWC()->permissionVC();
        // The cast gives null for a view of another type, so the next check also settles what kind
        // of row it is.
        auto row = std::dynamic_pointer_cast<QXPermissionItem>(vc.box()->contentView()->subviews().at(0));
        ASSERT_TRUE(row);
        EXPECT_EQ(row->infoLabel()->stringValue, "*" + l.desc);
        // The address was set before the window was made, so its button shows and opens it.
        EXPECT_FALSE(vc.lookBtn()->isHidden);
        vc.lookBtn()->performClick();
        EXPECT_EQ(h.desktop.effects().count(EffectKind::urlOpened, kTutorial), 1u);
    }
}

// Only one version and build start the watch; the bundle's Info.plist is written per case.
struct GateCase {
    std::string name;
    // A Value and not a string, so a case can write the key with the wrong type, as BuildAsANumber
    // does.
    std::optional<platform::Value> version;  // absent: no key
    std::optional<platform::Value> build;
    bool offers;
};

class LaunchPermissionGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(LaunchPermissionGate, OnlyTheOneBuildOffersTheWindow) {
    const auto& c = GetParam();
    const testing_support::ScratchFolder folder("gate");
    const fs::path bundle = folder.path() / "VanekeyAgent.app";
    fs::create_directories(bundle / "Contents");
    platform::Dictionary info{{"CFBundleIdentifier", platform::Value("cn.tarnwick.VanekeyAgent")},
                              {"CFBundleName", platform::Value("VanekeyAgent")}};
    if (c.version) info.emplace("CFBundleShortVersionString", *c.version);
    if (c.build) info.emplace("CFBundleVersion", *c.build);
    testing_support::writeBytes(bundle / "Contents" / "Info.plist",
                                store::serializePropertyList(platform::Value(info), store::FileFormat::xml));
    {
        sim::DesktopOptions options;
        options.mainBundle = bundle;
        sim::Desktop desktop(options);
        desktop.workspace().launch(
            sim::AppSpec{std::string("cn.tarnwick.VanekeyPlus"), std::string("Vanekey"), {}, false});
        desktop.launchAgent([] { return std::make_shared<AppDelegate>(); });
        auto agent = std::static_pointer_cast<AppDelegate>(desktop.delegate());
        EXPECT_EQ(agent->shouldShowPermissionWindow(), c.offers);
        EXPECT_EQ(QXPermissionManager::shared()->monitorTimer() != nullptr, c.offers);
        desktop.runFor(seconds(13));
        EXPECT_EQ(desktop.effects().count(EffectKind::windowShown), c.offers ? 2u : 0u);
    }
}

// Version and build must both match, as text and to the last character: "2.3.0 " with a trailing
// space fails, and so does the right build written as a number. The swapped case shows that each
// value is compared under its own key and not just found somewhere in the file.
INSTANTIATE_TEST_SUITE_P(
    Builds, LaunchPermissionGate,
    ::testing::Values(
        GateCase{"TheOfferingBuild", platform::Value("2.3.0"), platform::Value("2025081101"), true},
        GateCase{"BuildDiffersInItsLastDigit", platform::Value("2.3.0"), platform::Value("2025081102"), false},
        GateCase{"VersionDiffersInADigit", platform::Value("2.3.1"), platform::Value("2025081101"), false},
        GateCase{"VersionWithASpace", platform::Value("2.3.0 "), platform::Value("2025081101"), false},
        GateCase{"NoVersion", std::nullopt, platform::Value("2025081101"), false},
        GateCase{"NoBuild", platform::Value("2.3.0"), std::nullopt, false},
        GateCase{"BuildAsANumber", platform::Value("2.3.0"), platform::Value(std::int64_t{2025081101}), false},
        GateCase{"VersionAndBuildSwapped", platform::Value("2025081101"), platform::Value("2.3.0"), false}),
    [](const auto& info) { return info.param.name; });

TEST(LaunchPermissionGate, ABundleWithoutInformationOffersNothing) {
    sim::Desktop desktop;  // its bundle has no Info.plist
    desktop.workspace().launch(sim::AppSpec{std::string("cn.tarnwick.VanekeyPlus"), std::string("Vanekey"), {}, false});
    desktop.launchAgent([] { return std::make_shared<AppDelegate>(); });
    auto agent = std::static_pointer_cast<AppDelegate>(desktop.delegate());
    EXPECT_FALSE(agent->shouldShowPermissionWindow());
    // The same thirteen seconds in which an offering build shows its window twice, so a count of
    // zero is meaningful.
    desktop.runFor(seconds(13));
    EXPECT_EQ(desktop.effects().count(EffectKind::windowShown), 0u);
}

}  // namespace

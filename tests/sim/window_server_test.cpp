// The simulated window server: whose titles a process sees, the list's order and shape, its
// failures, and the screen-capture request and capture by system version.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Platform/WindowServer.h"
#include "Sim/Desktop.h"
#include "Sim/SimSystem.h"
#include "Sim/SimWindowServer.h"
#include "Sim/SimWorkspace.h"
#include "support/TestFiles.h"

namespace {

using platform::OperatingSystemVersion;
using sim::EffectKind;
using sim::ScreenRecordingPermission;
// GoogleTest finds it by argument-dependent lookup, which the check does not see.
using testing_support::PrintTo;  // NOLINT(misc-unused-using-decls)

// Puts windows of chosen owners on a simulated desktop and reads them back through
// platform::windowServer(), the interface a program would use. Every test builds its own
// WindowServerFixture, steers the simulation through `world` and `desktop`, then compares returned
// dictionaries, results or recorded effects. The interface takes no desktop as argument but
// answers from the fixture's, so the fixture has to exist before the first call. Calls outside
// what is simulated reach a violation handler, which two tests replace to collect the messages.
constexpr std::uint32_t kOnScreenOnly = 1;

// Member order matters: `desktop` comes first because the reference and the process ids below are
// initialised from it. `agent` is the process whose view the tests take, so its own windows keep
// their titles even when permission is denied.
struct WindowServerFixture {
    sim::Desktop desktop;
    sim::SimWindowServer& world = desktop.windowServer();
    platform::ProcessId agent = desktop.workspace().registerAgent(
        platform::RunningApplication{"cn.tarnwick.VanekeyAgent", "VanekeyAgent", 0, "/Applications/VanekeyAgent"});
    platform::ProcessId mail = desktop.workspace().launch(
        sim::AppSpec{"com.apple.mail", "Mail", "/System/Applications/Mail.app/Contents/MacOS/Mail"});
    platform::ProcessId dock = desktop.workspace().launch(sim::AppSpec{
        std::string(sim::kDockBundleIdentifier), "Dock", "/System/Library/CoreServices/Dock.app/Contents/MacOS/Dock"});
    // The window server's own process is no application.
    platform::ProcessId windowServerProcess = 150;

    // Failure and a value that is no array both come back as an empty vector, so tests of those
    // cases call copyWindowList themselves. Entries must be dictionaries, as they are dereferenced
    // unchecked; they are copied and so outlive the returned value.
    std::vector<platform::Dictionary> list(std::uint32_t options = kOnScreenOnly) {
        auto value = platform::windowServer().copyWindowList(options, 0);
        std::vector<platform::Dictionary> out;
        if (!value || !value->asArray()) return out;
        for (const auto& entry : *value->asArray()) out.push_back(*entry.asDictionary());
        return out;
    }
};

// One row of the table below. `name` becomes part of the test's name, so it has to be unique and
// made of letters, digits and underscores.
struct TitleCase {
    const char* name;
    OperatingSystemVersion version;
    ScreenRecordingPermission permission;
    // A kind of owner instead of a process id, because ids exist only once a fixture has launched
    // its applications, while the table is built before that.
    enum Owner { agent, otherApp, dock, notAnApp } owner;
    bool isTitleVisible;
};

class TitleVisibility : public testing::TestWithParam<TitleCase> {};

TEST_P(TitleVisibility, TitlesOfOthersNeedScreenRecordingFromCatalinaOn) {
    const auto& c = GetParam();
    WindowServerFixture f;
    f.desktop.system().setOperatingSystemVersion(c.version);
    f.world.setScreenRecording(c.permission);
    platform::ProcessId owner = c.owner == TitleCase::agent      ? f.agent
                                : c.owner == TitleCase::otherApp ? f.mail
                                : c.owner == TitleCase::dock     ? f.dock
                                                                 : f.windowServerProcess;
    sim::WindowSpec spec;
    spec.owner = owner;
    spec.title = "Inbox";
    // This owner was never launched or registered, so there is no application name to fall back on
    // and the window brings its own.
    if (c.owner == TitleCase::notAnApp) spec.ownerName = "Window Server";
    f.world.addWindow(spec);

    auto windows = f.list();
    ASSERT_EQ(windows.size(), 1u);
    const auto& window = windows[0];
    // A hidden title yields no string at all, which is different from an empty one.
    EXPECT_EQ(platform::stringFor(window, "kCGWindowName"),
              c.isTitleVisible ? std::optional<std::string_view>("Inbox") : std::nullopt);
    // What is not the title is there for everybody.
    EXPECT_EQ(platform::integerFor(window, "kCGWindowOwnerPID"), owner);
    EXPECT_TRUE(platform::stringFor(window, "kCGWindowOwnerName"));
    EXPECT_TRUE(platform::integerFor(window, "kCGWindowNumber"));
    EXPECT_EQ(platform::integerFor(window, "kCGWindowLayer"), 0);
    EXPECT_EQ(platform::booleanFor(window, "kCGWindowIsOnscreen"), true);
}

// 10.14.6 and 10.15.0 stand on either side of the change: the same foreign window shows its title
// before it and needs the grant after it. The three exempt owners run with permission denied, so a
// grant cannot be what makes their titles visible.
INSTANTIATE_TEST_SUITE_P(
    WindowServer, TitleVisibility,
    testing::Values(
        TitleCase{
            "mojave_shows_every_title", {10, 14, 6}, ScreenRecordingPermission::undecided, TitleCase::otherApp, true},
        TitleCase{
            "undecided_hides_others", {14, 5, 0}, ScreenRecordingPermission::undecided, TitleCase::otherApp, false},
        TitleCase{"denied_hides_others", {10, 15, 0}, ScreenRecordingPermission::denied, TitleCase::otherApp, false},
        TitleCase{"granted_shows_others", {10, 15, 0}, ScreenRecordingPermission::granted, TitleCase::otherApp, true},
        TitleCase{"own_titles_always", {14, 5, 0}, ScreenRecordingPermission::denied, TitleCase::agent, true},
        TitleCase{"dock_titles_always", {14, 5, 0}, ScreenRecordingPermission::denied, TitleCase::dock, true},
        TitleCase{
            "window_server_titles_always", {14, 5, 0}, ScreenRecordingPermission::denied, TitleCase::notAnApp, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowServer, ListsFrontToBackByLayerWithTheNewestInFrontOfItsLayer) {
    WindowServerFixture f;
    f.world.setScreenRecording(ScreenRecordingPermission::granted);
    // Returns the new window's number for later removal. Applications get no owner name here,
    // which lets the checks below see the default one.
    auto add = [&](platform::ProcessId owner, std::optional<std::string> title, std::int64_t layer, bool onScreen) {
        sim::WindowSpec spec;
        spec.owner = owner;
        spec.title = std::move(title);
        spec.layer = layer;
        spec.isOnScreen = onScreen;
        spec.ownerName = owner == f.windowServerProcess ? std::optional<std::string>("Window Server") : std::nullopt;
        return f.world.addWindow(spec);
    };
    add(f.mail, "Inbox", 0, true);
    add(f.dock, "Dock", 20, true);
    auto draft = add(f.mail, "Draft", 0, true);
    add(f.windowServerProcess, "Menubar", 25, true);
    // Permission is granted in this test, so a missing title means that the window has none, not
    // that it is hidden.
    add(f.mail, std::nullopt, 0, true);
    add(f.mail, "Minimised", 0, false);

    auto titles = [&](std::uint32_t options) {
        std::vector<std::string> out;
        for (const auto& window : f.list(options)) {
            out.emplace_back(platform::stringFor(window, "kCGWindowName").value_or("(none)"));
        }
        return out;
    };
    // Layers 25 and 20 come first, then layer 0 from the latest added to the earliest. The
    // minimised window is off screen and left out.
    EXPECT_EQ(titles(kOnScreenOnly), (std::vector<std::string>{"Menubar", "Dock", "(none)", "Draft", "Inbox"}));
    // Without the option the off-screen window joins its layer and, being added last, stands at
    // the front of it.
    EXPECT_EQ(titles(0), (std::vector<std::string>{"Menubar", "Dock", "Minimised", "(none)", "Draft", "Inbox"}));
    auto windows = f.list();
    EXPECT_EQ(platform::stringFor(windows[0], "kCGWindowOwnerName"), "Window Server");
    EXPECT_EQ(platform::stringFor(windows[1], "kCGWindowOwnerName"), "Dock") << "the application's name by default";
    // Index 4 is Inbox, the last of the five on screen. Its spec sets no bounds, so 800 is the
    // default width.
    const platform::Dictionary* bounds = platform::dictionaryFor(windows[4], "kCGWindowBounds");
    ASSERT_NE(bounds, nullptr);
    EXPECT_EQ(platform::find(*bounds, "Width")->asReal(), 800.0);

    EXPECT_TRUE(f.world.removeWindow(draft));
    EXPECT_FALSE(f.world.removeWindow(draft));
    // Draft is gone already, which leaves Inbox, the untitled window and the minimised one; being
    // off screen does not spare a window.
    EXPECT_EQ(f.world.removeWindowsOf(f.mail), 3u);
    EXPECT_EQ(titles(0), (std::vector<std::string>{"Menubar", "Dock"}));
}

TEST(WindowServer, TheListCanFailOrTakeAnyShapeAndUnsimulatedOptionsAreCaught) {
    WindowServerFixture f;
    sim::WindowSpec inbox;
    inbox.owner = f.mail;
    inbox.title = "Inbox";
    f.world.addWindow(inbox);
    f.world.setWindowListFails(true);
    // A failed call gives no value, which a caller can tell from an empty list.
    EXPECT_FALSE(platform::windowServer().copyWindowList(kOnScreenOnly, 0));
    f.world.setWindowListFails(false);
    // The raw value is returned as it stands in place of the built list. The windows stay
    // underneath, and Inbox is back once the raw value is cleared.
    f.world.setRawWindowList(platform::Value("not a list"));
    EXPECT_EQ(platform::windowServer().copyWindowList(kOnScreenOnly, 0), platform::Value("not a list"));
    f.world.setRawWindowList(std::nullopt);
    EXPECT_EQ(f.list().size(), 1u);

    std::vector<std::string> violations;
    f.desktop.setViolationHandler([&](std::string_view message) { violations.emplace_back(message); });
    // Option 2 and a second argument other than 0 are not simulated: each call reports one
    // violation and returns no list.
    EXPECT_FALSE(platform::windowServer().copyWindowList(2, 0)) << "kCGWindowListOptionOnScreenAboveWindow";
    EXPECT_FALSE(platform::windowServer().copyWindowList(kOnScreenOnly, 7));
    EXPECT_EQ(violations.size(), 2u);
}

// The version is left alone until the end, so the first part needs a desktop that starts at macOS
// 11 or later with the user undecided.
TEST(WindowServer, TheRequestAsksOnceFromBigSurOnAndDoesNotExistBefore) {
    WindowServerFixture f;
    auto& server = platform::windowServer();
    EXPECT_FALSE(server.requestScreenCaptureAccess()) << "asking does not grant";
    EXPECT_EQ(f.world.screenRecording(), ScreenRecordingPermission::denied) << "listed in the settings, unticked";
    EXPECT_FALSE(server.requestScreenCaptureAccess());
    f.world.setScreenRecording(ScreenRecordingPermission::granted);
    EXPECT_TRUE(server.requestScreenCaptureAccess());
    std::vector<std::string> details;
    // Three calls leave three effects in call order, although the user is asked only at the first;
    // the detail tells them apart.
    for (const auto& effect : f.desktop.effects().ofKind(EffectKind::screenCaptureRequested)) {
        EXPECT_EQ(effect.subject, "CGRequestScreenCaptureAccess");
        details.push_back(effect.detail.value_or(""));
    }
    EXPECT_EQ(details, (std::vector<std::string>{"the user is asked", "denied already", "granted already"}));

    std::vector<std::string> violations;
    f.desktop.setViolationHandler([&](std::string_view message) { violations.emplace_back(message); });
    // Permission is still granted here, yet the answer is false: on 10.15.7 the version decides
    // before the permission is looked at.
    f.desktop.system().setOperatingSystemVersion({10, 15, 7});
    EXPECT_FALSE(server.requestScreenCaptureAccess());
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_NE(violations[0].find("before macOS 11"), std::string::npos);
}

TEST(WindowServer, ACaptureAsksTheUndecidedUserFromCatalinaOnAndIsMadeAnyway) {
    struct Case {
        OperatingSystemVersion version;
        ScreenRecordingPermission before;
        ScreenRecordingPermission after;
        std::size_t requests;
    };
    // In the second row the first capture asks and turns undecided into denied, so the second
    // capture finds a decision and records nothing: one request for two captures.
    for (const auto& c :
         {Case{{10, 14, 0}, ScreenRecordingPermission::undecided, ScreenRecordingPermission::undecided, 0},
          Case{{10, 15, 0}, ScreenRecordingPermission::undecided, ScreenRecordingPermission::denied, 1},
          Case{{10, 15, 0}, ScreenRecordingPermission::granted, ScreenRecordingPermission::granted, 0},
          Case{{13, 0, 0}, ScreenRecordingPermission::denied, ScreenRecordingPermission::denied, 0}}) {
        // A new fixture for each row, since permission and recorded effects would otherwise carry
        // over.
        WindowServerFixture f;
        f.desktop.system().setOperatingSystemVersion(c.version);
        f.world.setScreenRecording(c.before);
        // An image comes back even when permission is denied, so the result says nothing about the
        // permission.
        EXPECT_TRUE(platform::windowServer().captureImage(platform::makeRect(0, 0, 1, 1), kOnScreenOnly, 0, 0));
        EXPECT_TRUE(platform::windowServer().captureImage(platform::makeRect(0, 0, 1, 1), kOnScreenOnly, 0, 0));
        EXPECT_EQ(f.world.screenRecording(), c.after) << c.version.major << "." << c.version.minor;
        // The subject keeps requests caused by captures apart from those made through
        // CGRequestScreenCaptureAccess.
        EXPECT_EQ(f.desktop.effects().count(EffectKind::screenCaptureRequested, "CGWindowListCreateImage"), c.requests)
            << "asked at most once";
    }
    WindowServerFixture f;
    EXPECT_FALSE(platform::windowServer().captureImage(platform::makeRect(5, 5, 0, 1), 0, 0, 0)) << "no pixels";
    // A rectangle of zero width gives no image but is still recorded with the arguments it was
    // called with.
    ASSERT_EQ(f.world.captures().size(), 1u);
    EXPECT_EQ(f.world.captures()[0].rect, platform::makeRect(5, 5, 0, 1));
}

}  // namespace

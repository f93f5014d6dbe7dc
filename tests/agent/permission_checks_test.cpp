// The permission kinds, the live test of each kind, and the operations that open the settings
// panes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Sim/Desktop.h"
#include "Sim/Effects.h"
#include "Sim/SimAccessibility.h"
#include "Sim/SimEvents.h"
#include "Sim/SimSystem.h"
#include "Sim/SimWindowServer.h"
#include "Sim/SimWorkspace.h"
#include "VanekeyAgent/QXPermissionAuthType.h"
#include "VanekeyAgent/QXPermissionManager.h"
#include "VanekeyAgent/QXPermissionModel.h"
#include "support/TestFiles.h"

namespace {

using platform::OperatingSystemVersion;
using platform::Value;
using sim::EffectKind;
using sim::ScreenRecordingPermission;
// GoogleTest finds it by argument-dependent lookup, which the check does not see.
using testing_support::PrintTo;  // NOLINT(misc-unused-using-decls)

// Puts the evidence for a permission on a simulated desktop (windows on screen, readable files,
// accessibility trust) and asks QXPermissionManager whether it is granted. Tables of cases cover
// screen recording and Full Disk Access, where the answer is inferred from what the process can
// see or read. The settings tests instead call the methods that open a pane and read the desktop's
// log of effects, whose order matters. The shared manager lasts as long as its simulated process,
// so a test that needs a second one ends the first desktop before making another.
constexpr const char* kDockExecutable = "/System/Library/CoreServices/Dock.app/Contents/MacOS/Dock";

// A plain struct rather than a GoogleTest fixture, so a test can create it inside a block and end
// the simulated process by leaving that block.
struct PermissionFixture {
    sim::Desktop desktop;
    // Initialised from desktop, so it must stay declared after it. The id is needed later to give
    // the agent windows of its own.
    platform::ProcessId agent = desktop.workspace().registerAgent(platform::RunningApplication{
        "cn.tarnwick.VanekeyAgent", "VanekeyAgent", 0, "/Applications/VanekeyAgent.app/Contents/MacOS/VanekeyAgent"});

    std::string home() const { return desktop.home().string(); }
    // Reduces the log to the subjects of one kind, in the order the log gives them, so that a test
    // can compare them with a plain list of strings.
    std::vector<std::string> effectsOf(EffectKind kind) const {
        std::vector<std::string> out;
        for (const auto& effect : desktop.effects().ofKind(kind)) out.push_back(effect.subject);
        return out;
    }
};

TEST(PermissionAuthType, OnlyZeroToThreeMakeAKind) {
    for (auto kind : {QXPermissionAuthType::none, QXPermissionAuthType::accessibility, QXPermissionAuthType::fullDisk,
                      QXPermissionAuthType::screenCapture}) {
        EXPECT_EQ(authTypeFromRawValue(rawValueOf(kind)), kind);
    }
    EXPECT_EQ(rawValueOf(QXPermissionAuthType::screenCapture), 3);
    // -1 and 4 lie just outside the range. 1 << 32 has all its low 32 bits zero, so a conversion
    // that narrowed the number first would take it for kind 0.
    for (std::int64_t raw : {std::int64_t{-1}, std::int64_t{4}, std::int64_t{5}, std::int64_t{1} << 32})
        EXPECT_FALSE(authTypeFromRawValue(raw)) << raw;
}

// Screen recording, from the windows on screen.

struct ScreenWindow {
    // The enumerators are used as indexes into the owners array of the test below, so both must
    // keep the same order.
    enum Owner { agent, dock, mail, renamedDock, noExecutable, notAnApp } owner;
    // Absent and empty are different inputs: std::nullopt gives the window no title, "" gives it
    // one of length zero.
    std::optional<std::string> title;
};

struct ScreenCase {
    const char* name;
    OperatingSystemVersion version;
    ScreenRecordingPermission permission;
    std::vector<ScreenWindow> windows;
    bool isEnabled;
};

class ScreenRecordingCheck : public testing::TestWithParam<ScreenCase> {};

TEST_P(ScreenRecordingCheck, ATitledWindowOfAnotherAppMeansGranted) {
    const auto& c = GetParam();
    PermissionFixture f;
    // Set before the check, because the version decides whether the windows are looked at: 10.14.6
    // is granted with none at all.
    f.desktop.system().setOperatingSystemVersion(c.version);
    auto& server = f.desktop.windowServer();
    server.setScreenRecording(c.permission);
    auto& workspace = f.desktop.workspace();
    auto launch = [&](const char* id, std::optional<std::string> executable) {
        return workspace.launch(sim::AppSpec{std::string(id), std::string(id), std::move(executable)});
    };
    // Entries follow the order of ScreenWindow::Owner: mail is 2 and picks the third process. The
    // launcher's executable is also called Dock but sits in another bundle, and the helper has no
    // executable at all.
    platform::ProcessId owners[] = {
        f.agent,
        launch(sim::kDockBundleIdentifier.data(), kDockExecutable),
        launch("com.apple.mail", "/System/Applications/Mail.app/Contents/MacOS/Mail"),
        launch("com.example.launcher", "/Applications/Launcher.app/Contents/MacOS/Dock"),
        launch("com.example.helper", std::nullopt),
        150,  // the window server's own process
    };
    // Added back to front, so the list gives them in the table's order.
    for (auto it = c.windows.rbegin(); it != c.windows.rend(); ++it) {
        sim::WindowSpec spec;
        spec.owner = owners[it->owner];
        spec.title = it->title;
        server.addWindow(spec);
    }
    // The direct check and the one chosen by kind have to give the same answer.
    EXPECT_EQ(QXPermissionManager::getScreenCaptureIsEnabled(), c.isEnabled);
    EXPECT_EQ(QXPermissionManager::isGranted(QXPermissionAuthType::screenCapture), c.isEnabled);
}

using W = ScreenWindow;
constexpr auto kGranted = ScreenRecordingPermission::granted;
constexpr auto kDenied = ScreenRecordingPermission::denied;

// The same titled Mail window on 10.15 gives false when denied and true when granted, so the title
// counts as evidence only with the permission. Titles of the agent itself and of the Dock prove
// nothing, so they give false even when the permission is granted. In
// the_first_other_titled_window_decides the untitled Mail window is passed over and the search
// goes on to "Inbox". The last skipped owner, 150, is a process without an application, and its
// readable title must not count either.
INSTANTIATE_TEST_SUITE_P(
    PermissionChecks, ScreenRecordingCheck,
    testing::Values(
        ScreenCase{"mojave_is_always_granted", {10, 14, 6}, kDenied, {}, true},
        ScreenCase{"catalina_without_permission", {10, 15, 0}, kDenied, {{W::mail, "Inbox"}}, false},
        ScreenCase{"catalina_granted", {10, 15, 0}, kGranted, {{W::mail, "Inbox"}}, true},
        ScreenCase{"big_sur_granted", {11, 0, 0}, kGranted, {{W::mail, "Inbox"}}, true},
        ScreenCase{"only_own_and_dock_titles",
                   {14, 5, 0},
                   kDenied,
                   {{W::agent, "Permissions"}, {W::dock, "Dock"}, {W::mail, "Inbox"}},
                   false},
        ScreenCase{"own_and_dock_titles_even_when_granted",
                   {14, 5, 0},
                   kGranted,
                   {{W::agent, "Permissions"}, {W::dock, "Dock"}},
                   false},
        ScreenCase{"the_first_other_titled_window_decides",
                   {14, 5, 0},
                   kGranted,
                   {{W::agent, "Permissions"}, {W::dock, "Dock"}, {W::mail, std::nullopt}, {W::mail, "Inbox"}},
                   true},
        ScreenCase{"an_empty_title_is_no_title", {14, 5, 0}, kGranted, {{W::mail, ""}}, false},
        ScreenCase{"any_executable_named_dock_is_skipped", {14, 5, 0}, kGranted, {{W::renamedDock, "Apps"}}, false},
        ScreenCase{"an_app_without_executable_is_skipped", {14, 5, 0}, kGranted, {{W::noExecutable, "Tool"}}, false},
        ScreenCase{"a_process_that_is_no_app_is_skipped", {14, 5, 0}, kDenied, {{W::notAnApp, "Menubar"}}, false},
        ScreenCase{"no_windows", {14, 5, 0}, kGranted, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PermissionChecks, AWindowListOfAnotherShapeOrNoneMeansNotGranted) {
    PermissionFixture f;
    auto mail = f.desktop.workspace().launch(
        sim::AppSpec{"com.apple.mail", "Mail", "/System/Applications/Mail.app/Contents/MacOS/Mail"});
    // Builds a window entry by hand with values of any type, which a WindowSpec could not express.
    auto window = [&](Value pid, Value title) {
        return Value(platform::Dictionary{{"kCGWindowOwnerPID", std::move(pid)}, {"kCGWindowName", std::move(title)}});
    };
    Value good = window(Value(mail), Value("Inbox"));
    struct Case {
        const char* name;
        std::optional<Value> list;  // absent: the platform gives none
        bool isEnabled;
    };
    // Two kinds of failure are told apart. An element that is no dictionary spoils the whole list,
    // even after a good window, while a dictionary with a wrong pid or title is skipped and a
    // later good one still gives true. The pid (1 << 32) + mail would become mail again if it were
    // cut to 32 bits, so it must be refused rather than narrowed.
    const Case cases[] = {
        {"a readable list", Value(platform::Array{good}), true},
        {"no list", std::nullopt, false},
        {"not an array", Value(platform::Dictionary{{"kCGWindowName", Value("Inbox")}}), false},
        {"an element that is no dictionary", Value(platform::Array{good, Value("window")}), false},
        {"pid as text", Value(platform::Array{window(Value(std::to_string(mail)), Value("Inbox"))}), false},
        {"pid as a real", Value(platform::Array{window(Value(static_cast<double>(mail)), Value("Inbox"))}), false},
        {"pid beyond 32 bits", Value(platform::Array{window(Value((std::int64_t{1} << 32) + mail), Value("Inbox"))}),
         false},
        {"title not text", Value(platform::Array{window(Value(mail), Value(7))}), false},
        {"a skipped window before a good one",
         Value(platform::Array{window(Value(std::to_string(mail)), Value("Inbox")), good}), true},
    };
    for (const auto& c : cases) {
        if (c.list) {
            f.desktop.windowServer().setRawWindowList(*c.list);
        } else {
            // No new list is set for this case, and the one set before it was readable, so a false
            // answer has to come from the failure.
            f.desktop.windowServer().setWindowListFails(true);
        }
        EXPECT_EQ(QXPermissionManager::getScreenCaptureIsEnabled(), c.isEnabled) << c.name;
        // The desktop is shared by all cases, so the failure must be switched off again before the
        // next list is tried.
        f.desktop.windowServer().setWindowListFails(false);
    }
}

// Full Disk Access, from the files it protects.

constexpr const char* kCloudTabs = "~/Library/Safari/CloudTabs.db";
constexpr const char* kBookmarks = "~/Library/Safari/Bookmarks.plist";
// An absolute path without "~": this is the system-wide database, and a copy of the path below the
// home is expected to count for nothing.
constexpr const char* kTCC = "/Library/Application Support/com.apple.TCC/TCC.db";
constexpr const char* kTimeMachine = "/Library/Preferences/com.apple.TimeMachine.plist";

struct DiskCase {
    const char* name;
    bool isSandboxed;
    std::optional<std::string> userDatabaseHome;  // "~": the desktop's home, as outside a sandbox
    std::vector<std::string> readable;            // "~" stands for the desktop's home, "@" for the user database's
    bool isEnabled;
    // The full list of paths the check should try, in order and including the one that succeeded.
    std::vector<std::string> attempts;
};

class FullDiskAccessCheck : public testing::TestWithParam<DiskCase> {};

TEST_P(FullDiskAccessCheck, TheFirstReadableProbeEndsTheTest) {
    const auto& c = GetParam();
    PermissionFixture f;
    auto& system = f.desktop.system();
    // Differs from the desktop's home, so the recorded paths show which of the two homes the check
    // used.
    const std::string realHome = "/Users/someone";
    // "~" takes the desktop's home and "@" this one, so "@/Library/Safari/CloudTabs.db" lands in
    // the user database's home. Other text, including the empty string, passes through unchanged.
    auto expand = [&](const std::string& path) {
        if (path.starts_with("~")) return f.home() + path.substr(1);
        if (path.starts_with("@")) return realHome + path.substr(1);
        return path;
    };
    // This variable is what makes the process count as sandboxed; without it the user database's
    // home is not used for the probes.
    if (c.isSandboxed) system.setEnvironmentVariable("APP_SANDBOX_CONTAINER_ID", "cn.tarnwick.VanekeyAgent");
    // A missing home and an empty one stay distinct here, since both have a case in the table.
    system.setUserDatabaseHome(c.userDatabaseHome ? std::optional<std::string>(expand(*c.userDatabaseHome))
                                                  : std::nullopt);
    for (const auto& path : c.readable) system.setReadable(expand(path), true);

    EXPECT_EQ(QXPermissionManager::getFullDiskAccessIsEnabled(), c.isEnabled);
    std::vector<std::string> attempts;
    for (const auto& path : c.attempts) attempts.push_back(expand(path));
    // Compared as a whole, so a probe too many, one too few or one out of order fails even when
    // the answer was right.
    EXPECT_EQ(system.readAttempts(), attempts);
}

// The order is CloudTabs, Bookmarks, TCC, Time Machine, and the first readable one stops it: with
// CloudTabs and TCC both readable there is a single attempt. In outside_a_sandbox_the_process_home
// the file in the other home is readable yet the answer is false, because the process's own home
// is probed. In a sandbox with no usable home the two Safari paths are left out, not tried against
// the container, so two attempts remain.
INSTANTIATE_TEST_SUITE_P(
    PermissionChecks, FullDiskAccessCheck,
    testing::Values(
        DiskCase{"nothing_readable", false, "~", {}, false, {kCloudTabs, kBookmarks, kTCC, kTimeMachine}},
        DiskCase{"cloud_tabs_stops_at_once", false, "~", {kCloudTabs, kTCC}, true, {kCloudTabs}},
        DiskCase{"bookmarks", false, "~", {kBookmarks}, true, {kCloudTabs, kBookmarks}},
        DiskCase{"tcc_database_alone", false, "~", {kTCC}, true, {kCloudTabs, kBookmarks, kTCC}},
        DiskCase{"time_machine_last", false, "~", {kTimeMachine}, true, {kCloudTabs, kBookmarks, kTCC, kTimeMachine}},
        DiskCase{"tcc_below_the_home_does_not_count",
                 false,
                 "~",
                 {std::string("~") + kTCC},
                 false,
                 {kCloudTabs, kBookmarks, kTCC, kTimeMachine}},
        DiskCase{"outside_a_sandbox_the_process_home",
                 false,
                 "@",
                 {"@/Library/Safari/CloudTabs.db"},
                 false,
                 {kCloudTabs, kBookmarks, kTCC, kTimeMachine}},
        DiskCase{"a_sandbox_probes_the_real_home",
                 true,
                 "@",
                 {"@/Library/Safari/Bookmarks.plist"},
                 true,
                 {"@/Library/Safari/CloudTabs.db", "@/Library/Safari/Bookmarks.plist"}},
        DiskCase{"a_sandbox_without_user_home_probes_the_absolute_paths",
                 true,
                 std::nullopt,
                 {kCloudTabs, kBookmarks},
                 false,
                 {kTCC, kTimeMachine}},
        DiskCase{"an_empty_user_home_is_none", true, "", {kTimeMachine}, true, {kTCC, kTimeMachine}}),
    [](const auto& info) { return std::string(info.param.name); });

// The test of each kind, and of a list of them.

TEST(PermissionChecks, EachKindHasItsTestAndAListStopsAtTheFirstMissing) {
    PermissionFixture f;
    auto& accessibility = f.desktop.accessibility();
    EXPECT_TRUE(QXPermissionManager::isGranted(QXPermissionAuthType::none));
    EXPECT_FALSE(QXPermissionManager::isGranted(QXPermissionAuthType::accessibility));
    accessibility.setTrusted(true);
    // Trust is read live: the same query gave false before setTrusted() and nothing was told of
    // the change.
    EXPECT_TRUE(QXPermissionManager::getPrivacyAccessibilityIsEnabled());
    EXPECT_TRUE(QXPermissionManager::isGranted(QXPermissionAuthType::accessibility));
    EXPECT_FALSE(QXPermissionManager::isGranted(QXPermissionAuthType::fullDisk));
    f.desktop.system().setReadable(kTimeMachine, true);
    EXPECT_TRUE(QXPermissionManager::isGranted(QXPermissionAuthType::fullDisk));

    // A manager of the test's own, so nothing set here reaches the shared one.
    QXPermissionManager manager;
    EXPECT_TRUE(manager.allAuthPassed()) << "an empty list passes";
    std::vector<QXPermissionModelRef> models{
        std::make_shared<QXPermissionModel>(QXPermissionAuthType::none, "nothing"),
        std::make_shared<QXPermissionModel>(QXPermissionAuthType::accessibility, "trust")};
    manager.monitorPermissionAuthTypes(models, 1);
    EXPECT_TRUE(manager.allAuthPassed());
    accessibility.setTrusted(false);
    // The list is now none, accessibility, fullDisk. With trust withdrawn the second entry fails,
    // so the third must not be reached.
    models.push_back(std::make_shared<QXPermissionModel>(QXPermissionAuthType::fullDisk, "disk"));
    manager.monitorPermissionAuthTypes(models, 1);
    // The fullDisk checks above have already left attempts in the log, so the count is compared
    // with itself and not with zero.
    auto probesBefore = f.desktop.system().readAttempts().size();
    EXPECT_FALSE(manager.allAuthPassed());
    EXPECT_EQ(f.desktop.system().readAttempts().size(), probesBefore) << "the disk is not probed after a failure";

    // A model is shared: a change through one holder shows in every other.
    auto shared = manager.authTypes()[1];
    shared->authType = QXPermissionAuthType::none;
    EXPECT_EQ(manager.authTypes()[1]->authType, QXPermissionAuthType::none);
    // The list now amounts to none, none, fullDisk, and the Time Machine file was made readable
    // above, so the third entry is reached and passes.
    EXPECT_TRUE(manager.allAuthPassed());
}

TEST(PermissionChecks, TheSharedManagerIsOneAndLastsAsLongAsTheProcess) {
    // Weak, so the test itself does not keep the manager alive past its process.
    std::weak_ptr<QXPermissionManager> first;
    {
        PermissionFixture f;
        auto manager = QXPermissionManager::shared();
        EXPECT_EQ(QXPermissionManager::shared(), manager);
        EXPECT_TRUE(manager->tutorialLink().empty());
        EXPECT_FALSE(manager->isSkipped());
        // Left behind on purpose: the second process must start with an empty link.
        manager->setTutorialLink("https://example.com/tutorial");
        first = manager;
    }
    EXPECT_TRUE(first.expired()) << "gone with its process";
    // A second desktop is a new process, and shared() has to give it a fresh manager.
    PermissionFixture next;
    EXPECT_TRUE(QXPermissionManager::shared()->tutorialLink().empty());
}

// The settings panes.

TEST(PermissionSettings, AccessibilityOpensItsPaneThenReleasesTheButtonAtThePointer) {
    {
        // The inner block ends this process before the next fixture is made, so shared() below
        // belongs to that one.
        PermissionFixture f;
        f.desktop.events().setPointerLocation(platform::Point{100, 200});
        QXPermissionManager::shared()->openPrivacyAccessibilitySetting();
        // The whole log is read, not one kind, because the pane must open before the button is
        // released and nothing else may happen.
        const auto& all = f.desktop.effects().all();
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[0].kind, EffectKind::urlOpened);
        EXPECT_EQ(all[0].subject, "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
        EXPECT_EQ(all[1].kind, EffectKind::mouseEventPosted);
        EXPECT_EQ(all[1].subject, "type 2") << "kCGEventLeftMouseUp";
        // A fatal check, since the loop below dereferences the detail.
        ASSERT_TRUE(all[1].detail);
        for (const char* part : {"(100, 200)", "button 0", "tap location 0"}) {
            EXPECT_NE(all[1].detail->find(part), std::string::npos) << *all[1].detail;
        }
    }
    PermissionFixture withoutPointer;
    // With no pointer location there is no place to release the button, so the event is left out
    // while the pane still opens.
    withoutPointer.desktop.events().setPointerLocation(std::nullopt);
    QXPermissionManager::shared()->openPrivacyAccessibilitySetting();
    EXPECT_EQ(withoutPointer.effectsOf(EffectKind::urlOpened).size(), 1u);
    EXPECT_TRUE(withoutPointer.effectsOf(EffectKind::mouseEventPosted).empty());
}

TEST(PermissionSettings, FullDiskAccessOpensItsPane) {
    PermissionFixture f;
    QXPermissionManager::shared()->openFullDiskAccessSetting();
    EXPECT_EQ(f.effectsOf(EffectKind::urlOpened),
              std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"});
}

struct CaptureCase {
    const char* name;
    OperatingSystemVersion version;
    std::vector<std::string> requests;  // the screen-capture requests, by call
    // How many window images are expected: 10.15 has one as its way of asking, the later versions
    // have none.
    std::size_t captures;
    bool opensPane;
};

class ScreenCaptureSetting : public testing::TestWithParam<CaptureCase> {};

TEST_P(ScreenCaptureSetting, AsksBySystemVersionThenOpensThePaneFromTheMainQueue) {
    const auto& c = GetParam();
    PermissionFixture f;
    f.desktop.system().setOperatingSystemVersion(c.version);
    QXPermissionManager::shared()->openScreenCaptureSetting();
    // Has to come before runDue(), which would run the queued opening and hide the difference. The
    // request itself has been made by now, as the next check shows.
    EXPECT_TRUE(f.effectsOf(EffectKind::urlOpened).empty()) << "queued, not opened at once";
    EXPECT_EQ(f.effectsOf(EffectKind::screenCaptureRequested), c.requests);
    const auto& captures = f.desktop.windowServer().captures();
    // A fatal check, so the fields of captures[0] are read only when the number of captures is
    // right.
    ASSERT_EQ(captures.size(), c.captures);
    if (!captures.empty()) {
        // A single point square at the origin: the image is of no use, the attempt to take it is
        // the request.
        EXPECT_EQ(captures[0].rect, platform::makeRect(0, 0, 1, 1));
        EXPECT_EQ(captures[0].listOptions, 1u) << "kCGWindowListOptionOnScreenOnly";
        EXPECT_EQ(captures[0].windowId, 0u) << "kCGNullWindowID";
        EXPECT_EQ(captures[0].imageOptions, 0u) << "kCGWindowImageDefault";
    }
    f.desktop.runDue();
    std::vector<std::string> opened;
    if (c.opensPane)
        opened.emplace_back("x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
    // For 10.14 opened stays empty, so the same comparison proves that nothing opened even after
    // the queue ran.
    EXPECT_EQ(f.effectsOf(EffectKind::urlOpened), opened);
}

// The versions sit on both sides of the two limits: before 10.15 there is nothing to ask for,
// 10.15 asks by taking an image, and from 11.0 on the request call is used.
INSTANTIATE_TEST_SUITE_P(
    PermissionSettings, ScreenCaptureSetting,
    testing::Values(CaptureCase{"mojave_does_nothing", {10, 14, 6}, {}, 0, false},
                    CaptureCase{"catalina_captures_a_pixel", {10, 15, 7}, {"CGWindowListCreateImage"}, 1, true},
                    CaptureCase{"big_sur_requests_access", {11, 0, 0}, {"CGRequestScreenCaptureAccess"}, 0, true},
                    CaptureCase{"sonoma_requests_access", {14, 5, 0}, {"CGRequestScreenCaptureAccess"}, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The workspace's shared snapshots and the agent bundle as the desktop reads it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Bundle.h"
#include "Platform/Workspace.h"
#include "Sim/Desktop.h"
#include "Sim/SimBundles.h"
#include "Sim/SimWorkspace.h"
#include "Store/PreferencesFile.h"
#include "support/AgentHarness.h"

namespace {

// Drives simulated desktops and checks what the platform interface reports back. Each test first
// builds a desktop of its own, directly or inside the agent harness. Changes go in through that
// object, and readings mostly come out through platform::workspace() and platform::bundles(),
// which take no desktop and are expected to answer for the one just built. The workspace tests
// watch the running list, the frontmost application and opened addresses; the bundle tests read
// property lists, from the built agent or from a sample written to disk.
TEST(Workspace, ReadsShareOneImmutableSnapshotUntilTheDesktopChanges) {
    sim::Desktop desktop;
    auto& world = desktop.workspace();
    auto notes = world.launch(sim::AppSpec{"com.apple.Notes", "Notes", {}, true});
    // Held across the changes below, so that the same object can be inspected after the world has
    // moved on.
    auto before = platform::workspace().runningApplications();
    // This compares the pointers and not the lists behind them: a read that built an equal list
    // anew would fail.
    EXPECT_EQ(platform::workspace().runningApplications(), before) << "no copy per read";
    EXPECT_EQ(platform::workspace().frontmostApplication(), before->front());

    // The launch comes before the quit, so the running count goes 1, 2, 1. The size alone could
    // not tell the old list from the new one; the missing identifier and name of this second
    // application do.
    world.launch(sim::AppSpec{std::nullopt, std::nullopt, {}, false});
    world.quit(notes);
    ASSERT_EQ(before->size(), 1u) << "a snapshot never changes under its reader";
    EXPECT_EQ(before->front()->bundleIdentifier, "com.apple.Notes");
    auto after = platform::workspace().runningApplications();
    ASSERT_EQ(after->size(), 1u);
    EXPECT_FALSE(after->front()->bundleIdentifier);
    EXPECT_FALSE(after->front()->localizedName);
    // Notes was the active one and has quit; the application left over was launched behind and is
    // not moved to the front in its place.
    EXPECT_EQ(platform::workspace().frontmostApplication(), nullptr);
}

// The frontmost application is held, not looked up: every change of the world must move it.
// One desktop goes through the steps in order; after each, the frontmost application is the
// expected one, is still running, and is the very object in the running list.
TEST(Workspace, TheFrontmostApplicationFollowsEveryChange) {
    sim::Desktop desktop;
    auto& world = desktop.workspace();
    // Filled in by the launch steps and captured by reference, so a later step sees the process
    // identifier an earlier one stored. Captured by value, they would all stay 0.
    platform::ProcessId notes = 0, mail = 0, safari = 0;
    struct Step {
        const char* what;
        std::function<void()> change;
        std::optional<std::string> frontmost;  // bundle identifier; absent: none
    };
    // The order matters: each step starts from the world the one before it left, so a step moved
    // or taken out changes what the later ones must expect.
    const std::vector<Step> steps = {
        {"launched in the background",
         [&] {
             notes = world.launch({"com.apple.Notes", "Notes", {}, false});
         },
         std::nullopt},
        {"activated", [&] { EXPECT_TRUE(world.activate(notes)); }, "com.apple.Notes"},
        {"another launched active",
         [&] {
             mail = world.launch({"com.apple.mail", "Mail", {}, true});
         },
         "com.apple.mail"},
        {"a third launched behind",
         [&] {
             safari = world.launch({"com.apple.Safari", "Safari", {}, false});
         },
         "com.apple.mail"},
        {"an unknown process is not activated", [&] { EXPECT_FALSE(world.activate(9999)); }, "com.apple.mail"},
        {"a background application quits", [&] { EXPECT_TRUE(world.quit(notes)); }, "com.apple.mail"},
        {"back to the first of the rest", [&] { EXPECT_TRUE(world.activate(safari)); }, "com.apple.Safari"},
        {"none active", [&] { world.deactivateAll(); }, std::nullopt},
        {"activated again", [&] { EXPECT_TRUE(world.activate(mail)); }, "com.apple.mail"},
        {"the frontmost quits", [&] { EXPECT_TRUE(world.quit(mail)); }, std::nullopt},
        {"a quit pid stays quit", [&] { EXPECT_FALSE(world.activate(mail)); }, std::nullopt},
        {"activated, then quit by bundle",
         [&] {
             // Mail's quit left nothing in front, so Safari is activated first; otherwise "none"
             // would hold before quitAll had done anything.
             world.activate(safari);
             // The result is the number of applications ended: Safari has been launched once so
             // far, hence 1.
             EXPECT_EQ(world.quitAll("com.apple.Safari"), 1u);
         },
         std::nullopt},
        {"relaunched under the same identifier, active",
         [&] {
             // The new process identifier replaces that of the process which has ended; the bundle
             // identifier is the same for both.
             safari = world.launch({"com.apple.Safari", "Safari", {}, true});
         },
         "com.apple.Safari"},
    };
    for (const auto& step : steps) {
        step.change();
        auto front = platform::workspace().frontmostApplication();
        // With no application expected there is nothing to dereference, so the checks below are
        // skipped and the next step runs.
        if (!step.frontmost) {
            EXPECT_EQ(front, nullptr) << step.what;
            continue;
        }
        // Ends the whole test, not just this step: the lines below dereference the pointer.
        ASSERT_NE(front, nullptr) << step.what;
        EXPECT_EQ(front->bundleIdentifier, step.frontmost) << step.what;
        // Looks the process up by its identifier and compares pointers, so a frontmost object kept
        // from before a change fails even when its fields are equal.
        EXPECT_EQ(platform::workspace().runningApplication(front->processIdentifier), front)
            << step.what << ": the running application itself";
    }
}

TEST(Workspace, TheAgentIsFrontmostOnlyWhileActivated) {
    sim::Desktop desktop;
    auto& world = desktop.workspace();
    // Notes starts in front, so that there is something for the registration to displace if it
    // activated the agent by mistake.
    auto notes = world.launch({"com.apple.Notes", "Notes", {}, true});
    platform::RunningApplication agentSpec;
    agentSpec.bundleIdentifier = "com.example.agent";
    auto agent = world.registerAgent(agentSpec);
    EXPECT_FALSE(world.isAgentFrontmost()) << "registering activates nothing";
    EXPECT_TRUE(world.activate(agent));
    EXPECT_TRUE(world.isAgentFrontmost());
    // Two ways to the same object: the application in front and the one the agent's code takes for
    // itself.
    EXPECT_EQ(platform::workspace().frontmostApplication(), platform::workspace().currentApplication());
    // Activating another application is enough to take the front from the agent; nothing
    // deactivates it first.
    EXPECT_TRUE(world.activate(notes));
    EXPECT_FALSE(world.isAgentFrontmost());
}

TEST(Workspace, OnlyValidAddressesOpen) {
    sim::Desktop desktop;
    EXPECT_TRUE(
        platform::workspace().openURL("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"));
    EXPECT_TRUE(platform::workspace().openURL("https://example.com/tutorial"));
    // In turn: nothing at all, no scheme, an empty scheme, a scheme that begins with a digit (it
    // must begin with a letter), and a space inside the host.
    for (const char* wrong : {"", "no scheme", "://x", "1http://x", "https://exa mple.com"}) {
        EXPECT_FALSE(platform::workspace().openURL(wrong)) << wrong;
    }
    // Seven addresses were tried and two accepted; a refused one must leave no effect behind, so
    // the count is 2.
    EXPECT_EQ(desktop.effects().count(sim::EffectKind::urlOpened), 2u);
}

TEST(Bundles, TheBuiltAgentBundleCarriesItsIdentityAndVersion) {
    testing_support::AgentHarness h;
    // Read before anything is launched: the information comes from the bundle on disk and needs no
    // running agent.
    auto info = platform::bundles().mainBundle()->infoDictionary();
    ASSERT_NE(info, nullptr);
    // These values repeat what the built bundle declares, so a new version number has to be
    // entered here as well.
    EXPECT_EQ(platform::stringFor(*info, "CFBundleIdentifier"), "cn.tarnwick.VanekeyAgent");
    EXPECT_EQ(platform::stringFor(*info, "CFBundleShortVersionString"), "2.3.0");
    EXPECT_EQ(platform::stringFor(*info, "CFBundleVersion"), "2025081101");
    EXPECT_EQ(platform::booleanFor(*info, "LSUIElement"), true);
    EXPECT_EQ(platform::bundles().bundleForAgentCode(), platform::bundles().mainBundle());

    // The companion is started first and is therefore already running when the agent's delegate is
    // created.
    h.launchCompanion();
    h.launchAgent();
    auto self = platform::workspace().currentApplication();
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->bundleIdentifier, "cn.tarnwick.VanekeyAgent");
    // Only the last component is compared, since the folders above it depend on where the bundle
    // was built.
    EXPECT_EQ(platform::lastPathComponent(*self->executablePath), "VanekeyAgent");
}

TEST(Bundles, LocalisedInformationAndStringsFollowThePreferredLanguages) {
    sim::Desktop scratch;  // only for a folder of its own
    namespace fs = std::filesystem;
    fs::path bundle = scratch.home() / "Sample.app";
    fs::create_directories(bundle / "Contents" / "Resources" / "zh-Hans.lproj");
    fs::create_directories(bundle / "Contents" / "Resources" / "en.lproj");
    auto writePlist = [](const fs::path& path, platform::Dictionary values) {
        std::ofstream(path, std::ios::binary)
            << store::serializePropertyList(platform::Value(std::move(values)), store::FileFormat::xml);
    };
    writePlist(bundle / "Contents" / "Info.plist",
               {{"CFBundleName", platform::Value("Sample")}, {"CFBundleDevelopmentRegion", platform::Value("en")}});
    writePlist(bundle / "Contents" / "Resources" / "zh-Hans.lproj" / "InfoPlist.strings",
               {{"CFBundleDisplayName", platform::Value("示例")}});
    writePlist(bundle / "Contents" / "Resources" / "zh-Hans.lproj" / "Localizable.strings",
               {{"Hello", platform::Value("你好")}});
    writePlist(bundle / "Contents" / "Resources" / "en.lproj" / "Localizable.strings",
               {{"Hello", platform::Value("Hello!")}, {"Bye", platform::Value("Goodbye")}});

    scratch.bundles().setPreferredLanguages({"zh-Hans"});
    auto opened = platform::bundles().openBundle(bundle.string());
    ASSERT_NE(opened, nullptr);
    auto localized = opened->localizedInfoDictionary();
    ASSERT_NE(localized, nullptr);
    EXPECT_EQ(platform::stringFor(*localized, "CFBundleDisplayName"), "示例");
    EXPECT_EQ(platform::stringFor(*localized, "CFBundleName"), "Sample");
    EXPECT_FALSE(platform::stringFor(*opened->infoDictionary(), "CFBundleDisplayName"));
    EXPECT_EQ(opened->localizedString("Hello", "", std::nullopt), "你好");
    EXPECT_EQ(opened->localizedString("Bye", "", std::nullopt), "Goodbye") << "the development region fills gaps";
    EXPECT_EQ(opened->localizedString("Missing", "", std::nullopt), "Missing");
    EXPECT_EQ(opened->localizedString("Missing", "fallback", std::nullopt), "fallback");
    EXPECT_EQ(opened->localizedString("Hello", "", "Other"), "Hello");
    EXPECT_EQ(platform::bundles().openBundle((scratch.home() / "Nowhere.bundle").string()), nullptr);
}

}  // namespace

namespace {

// The activation observer hears each change of the frontmost application, on the main queue,
// and nothing once its handle is gone.
TEST(Workspace, TheActivationObserverHearsEachChangeOfTheFrontmostApplication) {
    sim::Desktop desktop;
    auto& world = desktop.workspace();
    std::vector<std::string> heard;
    platform::ObservationRef observation =
        platform::workspace().observeFrontmostApplication([&](const platform::ApplicationRef& app) {
            heard.push_back(app ? app->bundleIdentifier.value_or("?") : "none");
        });
    ASSERT_TRUE(observation);
    const auto notes = world.launch(sim::AppSpec{"com.apple.Notes", "Notes", {}, true});
    const auto editor = world.launch(sim::AppSpec{"com.apple.TextEdit", "TextEdit", {}, false});
    EXPECT_TRUE(heard.empty()) << "told on the main queue, not from the world's call";
    desktop.runDue();
    world.activate(notes);  // in front already: no activation
    world.activate(editor);
    world.quit(editor);
    world.activate(notes);
    world.deactivateAll();
    desktop.runDue();
    EXPECT_EQ(heard,
              (std::vector<std::string>{"com.apple.Notes", "com.apple.TextEdit", "none", "com.apple.Notes", "none"}));

    // Told of already but not yet delivered: dropped with the handle.
    world.activate(notes);
    observation.reset();
    desktop.runDue();
    EXPECT_EQ(heard.size(), 5u);
}

}  // namespace

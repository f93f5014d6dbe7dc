// The scenario commands for what the permission checks read and what the settings operations
// do: each sets the world or checks an effect, and wrong input is refused at parse time.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "Platform/System.h"
#include "Scenario/Scenario.h"
#include "Scenario/ScenarioCommands.h"
#include "Sim/Desktop.h"
#include "Sim/SimSystem.h"
#include "Sim/SimWindowServer.h"
#include "Sim/SimWorkspace.h"

namespace {

using sim::EffectKind;
using sim::ScreenRecordingPermission;

struct PermissionCommands : testing::Test {
    sim::Desktop desktop;
    std::ostringstream transcript;
    sim::ScenarioRunner runner{desktop, [] { return nullptr; }, transcript};

    // Parses one line with these commands alone, as the scenario parser does, and runs it; the
    // parse error otherwise.
    std::optional<std::string> run(const std::string& line) {
        sim::ScenarioCommand result;
        CLI::App parser{"scenario"};
        parser.require_subcommand(1, 1);
        auto* expect = parser.add_subcommand("expect", "checks")->require_subcommand(1, 1);
        sim::scenario::addPermissionCommands(parser, result);
        sim::scenario::addPermissionChecks(expect, result);
        try {
            parser.parse(line, false);
        } catch (const CLI::ParseError& error) {
            return std::string(error.what()).empty() ? "incomplete" : error.what();
        }
        if (!result) return "incomplete";
        result(runner);
        desktop.runDue();
        return std::nullopt;
    }
};

TEST_F(PermissionCommands, SetTheSystemVersionFilesAndScreenRecording) {
    struct Version {
        const char* text;
        platform::OperatingSystemVersion version;
    };
    for (const auto& v : {Version{"10.14", {10, 14, 0}}, Version{"10.15.7", {10, 15, 7}}, Version{"11", {11, 0, 0}},
                          Version{"14.5", {14, 5, 0}}}) {
        EXPECT_EQ(run(std::string("os ") + v.text), std::nullopt);
        EXPECT_EQ(desktop.system().operatingSystemVersion(), v.version) << v.text;
    }

    EXPECT_EQ(run("files readable ~/Library/Safari/Bookmarks.plist"), std::nullopt);
    EXPECT_EQ(run("files readable '/Library/Application Support/com.apple.TCC/TCC.db'"), std::nullopt);
    auto& system = platform::system();
    EXPECT_TRUE(system.canOpenForReading((desktop.home() / "Library/Safari/Bookmarks.plist").string()));
    EXPECT_TRUE(system.canOpenForReading("/Library/Application Support/com.apple.TCC/TCC.db"));
    EXPECT_EQ(run("files unreadable ~/Library/Safari/Bookmarks.plist"), std::nullopt);
    EXPECT_FALSE(system.canOpenForReading((desktop.home() / "Library/Safari/Bookmarks.plist").string()));

    for (auto [word, permission] : {std::pair{"grant", ScreenRecordingPermission::granted},
                                    std::pair{"withdraw", ScreenRecordingPermission::denied},
                                    std::pair{"reset", ScreenRecordingPermission::undecided}}) {
        EXPECT_EQ(run(std::string("screen-recording ") + word), std::nullopt);
        EXPECT_EQ(desktop.windowServer().screenRecording(), permission) << word;
    }
}

TEST_F(PermissionCommands, PutWindowsOfRunningAppsOnTheList) {
    auto mail = desktop.workspace().launch(sim::AppSpec{"com.apple.mail", "Mail", std::nullopt});
    auto agent = desktop.workspace().registerAgent(
        platform::RunningApplication{"cn.tarnwick.VanekeyAgent", "VanekeyAgent", 0, std::nullopt});
    EXPECT_EQ(run("window-list add com.apple.mail --title Inbox"), std::nullopt);
    EXPECT_EQ(run("window-list add com.apple.mail --empty-title"), std::nullopt);
    EXPECT_EQ(run("window-list add --agent --layer 3"), std::nullopt);
    const auto& windows = desktop.windowServer().windows();
    ASSERT_EQ(windows.size(), 3u);
    EXPECT_EQ(windows[0].spec.owner, agent);
    EXPECT_EQ(windows[0].spec.layer, 3);
    EXPECT_FALSE(windows[0].spec.title);
    EXPECT_EQ(windows[1].spec.title, "");
    EXPECT_EQ(windows[2].spec.owner, mail);
    EXPECT_EQ(windows[2].spec.title, "Inbox");

    EXPECT_EQ(run("window-list fail"), std::nullopt);
    EXPECT_FALSE(platform::windowServer().copyWindowList(1, 0));
    EXPECT_EQ(run("window-list work"), std::nullopt);
    EXPECT_TRUE(platform::windowServer().copyWindowList(1, 0));

    EXPECT_EQ(run("window-list remove com.apple.mail"), std::nullopt);
    EXPECT_EQ(desktop.windowServer().windows().size(), 1u);
    EXPECT_EQ(runner.failures(), 0u);
    // A precondition that does not hold fails like an expectation.
    EXPECT_EQ(run("window-list remove com.apple.mail"), std::nullopt);
    EXPECT_EQ(run("window-list add com.apple.safari --title Start"), std::nullopt);
    EXPECT_EQ(runner.failures(), 2u);
    EXPECT_EQ(desktop.windowServer().windows().size(), 1u);
}

TEST_F(PermissionCommands, WrongInputIsRefusedWithWhatWasExpected) {
    struct Case {
        const char* line;
        const char* says;
    };
    for (const auto& c :
         {Case{"os 10.x", "expected a version"}, Case{"os 1.2.3.4", "expected a version"},
          Case{"os -1", "expected a version"}, Case{"os", "VERSION"}, Case{"files readable Library/x", "absolute path"},
          Case{"files open /x", "STATE"}, Case{"screen-recording maybe", "STATE"},
          Case{"window-list add --title x", "BUNDLE_ID"}, Case{"window-list add a --agent", "excludes"},
          Case{"window-list add a --title x --empty-title", "excludes"},
          Case{"expect url x --within soon", "expected a duration"},
          Case{"expect script x --outcome maybe", "outcome"}}) {
        auto error = run(c.line);
        ASSERT_TRUE(error) << c.line;
        EXPECT_NE(error->find(c.says), std::string::npos) << c.line << ": " << *error;
    }
    EXPECT_EQ(desktop.system().operatingSystemVersion(), (platform::OperatingSystemVersion{14, 5, 0}));
    EXPECT_TRUE(desktop.windowServer().windows().empty());
}

TEST_F(PermissionCommands, ExpectationsCountTheEffectsTheyName) {
    desktop.record(EffectKind::urlOpened, "x-apple.systempreferences:a");
    desktop.record(EffectKind::fileRevealed, "/Applications/Vanekey.app");
    desktop.record(EffectKind::scriptRun, "do shell script", "declined");
    desktop.record(EffectKind::screenCaptureRequested, "CGRequestScreenCaptureAccess", "the user is asked");
    struct Case {
        const char* line;
        bool holds;
    };
    for (const auto& c : {Case{"expect url x-apple.systempreferences:a", true},
                          Case{"expect url x-apple.systempreferences:a --count 1", true},
                          Case{"expect url x-apple.systempreferences:a --count 2", false},
                          Case{"expect url x-apple.systempreferences:b", false},
                          Case{"expect url x-apple.systempreferences:b --count 0", true},
                          Case{"expect revealed /Applications/Vanekey.app", true},
                          Case{"expect revealed /Applications", false}, Case{"expect script 'do shell script'", true},
                          Case{"expect script 'do shell script' --outcome declined", true},
                          Case{"expect script 'do shell script' --outcome succeeded", false},
                          Case{"expect capture-request --count 1", true},
                          Case{"expect capture-request --count 2 --within 1s", false}}) {
        auto before = runner.failures();
        ASSERT_EQ(run(c.line), std::nullopt) << c.line;
        EXPECT_EQ(runner.failures() == before, c.holds) << c.line;
    }
}

TEST_F(PermissionCommands, AnExpectationWaitsWithinItsSpan) {
    platform::mainQueue()->asyncAfter(platform::now() + platform::seconds(2),
                                      [this] { desktop.record(EffectKind::urlOpened, "https://example.com/late"); });
    EXPECT_EQ(run("expect url https://example.com/late --within 1s"), std::nullopt);
    EXPECT_EQ(runner.failures(), 1u);
    EXPECT_EQ(run("expect url https://example.com/late --within 1s"), std::nullopt);
    EXPECT_EQ(runner.failures(), 1u);
}

}  // namespace

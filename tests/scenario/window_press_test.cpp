// A button that is not there: the failure names the ones that are; --index chooses among every
// match, as expect view counts them.
#include <gtest/gtest.h>

#include <string>

#include "support/ChildProcess.h"
#include "support/ScenarioRun.h"
#include "support/TestFiles.h"

namespace {

TEST(WindowPress, AButtonThatIsNotThereNamesTheButtonsThatAre) {
    auto outcome = testing_support::runScenario(
        "app launch com.apple.TextEdit --name TextEdit --front\n"
        "companion launch\n"
        "agent launch\n"
        "wait 6s\n"
        "window press Authorise\n"
        "window check Nope\n");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.errors.find("test.scenario:5: expected an enabled, visible button \"Authorise\" in \"Vanekey "
                                  "Agent Permissions\", got there is none; it shows "),
              std::string::npos)
        << outcome.errors;
    for (const char* name : {"\"Authorize\"", "\"How to Grant Permissions\"", "\"Quit App\""}) {
        EXPECT_NE(outcome.errors.find(name), std::string::npos) << name << " in " << outcome.errors;
    }
    // A checkbox is looked for among the checkboxes.
    EXPECT_NE(outcome.errors.find("test.scenario:6: expected an enabled, visible checkbox \"Nope\" in \"Vanekey Agent "
                                  "Permissions\", got there is none; it shows \"Accessibility\"\n"),
              std::string::npos)
        << outcome.errors;
}

// The permission watch needs the program's own hooks: the scenario runs in the program.
TEST(WindowPress, IndexCountsEveryMatchAsExpectViewDoes) {
    testing_support::ScratchFolder scratch("window-press");
    testing_support::writeBytes(scratch.path() / "rows.scenario",
                                "companion launch\nos 10.15\naccessibility grant\nagent launch\n"
                                "agent watch-permissions full-disk screen-recording\n"
                                "files readable ~/Library/Safari/Bookmarks.plist\nwait 6s\n"
                                "expect view --button Authorize --index 1 --hidden\n"
                                "window press Authorize --index 1\n"
                                "window press Authorize --index 3\n");
    testing_support::ChildProcess program(
        {VANEKEY_AGENT_EXECUTABLE, "--scenario", (scratch.path() / "rows.scenario").string()},
        scratch.path() / "errors.txt");
    program.readToEnd();
    EXPECT_EQ(program.wait(), 1);
    auto errors = testing_support::readBytes(scratch.path() / "errors.txt");
    EXPECT_NE(errors.find("rows.scenario:9: expected an enabled, visible button \"Authorize\" number 1 in \"Vanekey "
                          "Agent Permissions\", got it is hidden"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("rows.scenario:10: expected an enabled, visible button \"Authorize\" number 3 in \"Vanekey "
                          "Agent Permissions\", got 2 of them"),
              std::string::npos)
        << errors;
}

// expect view finds image views by their image's file name (none: ""), and checks an origin
// whatever the size.
TEST(ExpectView, ImagesAndOrigins) {
    struct Case {
        const char* name;
        std::string rest;
        int status;
        const char* mention;
    };
    const std::string window = "companion launch\nagent launch\nwait 6s\n";
    const Case cases[] = {
        {"an image by its file name", "expect view --image Accessbility@2x.png --shown\n", 0,
         "✓ image \"Accessbility@2x.png\" in \"Vanekey Agent Permissions\": shown"},
        {"an image that is not there names the ones that are", "expect view --image Nope.png\n", 1,
         "got 0 such view(s); there are \"Accessbility@2x.png\""},
        {"an origin", "expect view --button Authorize --origin 369,14.5\n", 0, "✓ button \"Authorize\""},
        {"another origin", "expect view --button Authorize --origin 0,14.5\n", 1, "frame 369,14.5,91,21"},
        {"an origin and a frame", "expect view --button Authorize --origin 1,1 --frame 1,1,1,1\n", 2, "excludes"},
        {"not an origin", "expect view --button Authorize --origin 1\n", 2, "expected X,Y"},
    };
    for (const auto& c : cases) {
        auto outcome = testing_support::runScenario(window + c.rest);
        EXPECT_EQ(outcome.status, c.status) << c.name << "\n" << outcome.errors;
        EXPECT_NE((outcome.transcript + outcome.errors).find(c.mention), std::string::npos)
            << c.name << "\n"
            << outcome.transcript << outcome.errors;
    }
    // Without the image file, the view shows none.
    auto missing = testing_support::runScenario(
        "companion launch\nagent launch --missing QXPermissionManager.bundle/Accessbility@2x.png\nwait 6s\n"
        "expect view --image \"\" --shown\nexpect view --image Accessbility@2x.png --hidden\n");
    EXPECT_EQ(missing.status, 1) << missing.errors;
    EXPECT_NE(missing.transcript.find("✓ image \"\""), std::string::npos) << missing.transcript;
}

}  // namespace

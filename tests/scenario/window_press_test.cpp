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

}  // namespace

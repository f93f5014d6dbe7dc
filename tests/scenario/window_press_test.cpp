// A button that is not there: the failure names the ones that are.
#include <gtest/gtest.h>

#include <string>

#include "support/ScenarioRun.h"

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

}  // namespace

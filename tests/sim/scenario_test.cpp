// The scenario language: what a wrong line says, exit statuses, durations.
#include "Sim/Scenario.h"

#include <gtest/gtest.h>

#include <sstream>

#include "Sim/Desktop.h"
#include "support/AgentHarness.h"

namespace {

TEST(ScenarioLine, AWrongLineSaysWhatWasExpected) {
    struct Case {
        const char* line;
        std::vector<const char*> mentions;
    };
    const Case cases[] = {
        {"wiat 5s", {"unknown command \"wiat\"", "expected one of: app, agent, companion"}},
        {"wait soon", {"expected a duration", "soon", "expected: wait DURATION"}},
        {"wait", {"DURATION", "expected: wait DURATION"}},
        {"companion post", {"NAME is required", "expected: companion post NAME [--object OBJECT]"}},
        {"companion set SwitchTimes --bool maybe", {"maybe", "expected: companion set KEY"}},
        {"companion set SwitchTimes", {"expected: companion set KEY"}},
        {"companion fly", {"\"companion fly\" is not a command", "expected one of: companion launch"}},
        {"expect", {"A subcommand is required", "expected one of: expect agent"}},
        {"expect agent sleeping", {"sleeping", "expected: expect agent (running | terminated)"}},
        {"expect posted X --count many", {"many", "expected: expect posted NAME"}},
        {"app front com.a --none", {"excludes", "expected: app front"}},
        {"click --twice", {"--twice", "expected: click [--fn]"}},
        {"key press ab", {"one character of the ANSI layout", "\"ab\"", "expected: key press (KEY | --code N)"}},
        {"key press 你", {"one character of the ANSI layout", "expected: key press (KEY | --code N)"}},
        {"key down , --code 43", {"excludes", "expected: key down (KEY | --code N)"}},
        {"key up", {"KEY or --code", "expected: key up (KEY | --code N)"}},
        {"type", {"TEXT", "expected: type TEXT"}},
        {"type a --interval 0s", {"--interval", "expected: type TEXT"}},
        {"companion force-english com.apple.TextEdit maybe",
         {"maybe", "expected: companion force-english BUNDLE_ID (on | off)"}},
        {"expect typed ,", {"--with", "expected: expect typed TEXT --with INPUT_ID"}},
        {"expect tap loaded", {"loaded", "expected: expect tap (armed | none)"}},
    };
    for (const auto& c : cases) {
        auto parsed = sim::parseScenarioLine(c.line);
        ASSERT_TRUE(parsed.error) << c.line;
        EXPECT_FALSE(parsed.command);
        for (const char* mention : c.mentions) {
            EXPECT_NE(parsed.error->find(mention), std::string::npos) << c.line << " → " << *parsed.error;
        }
    }
}

TEST(ScenarioLine, BlankLinesAndCommentsAreNothing) {
    for (const char* line : {"", "   ", "# a comment", "   # indented"}) {
        auto parsed = sim::parseScenarioLine(line);
        EXPECT_FALSE(parsed.error);
        EXPECT_FALSE(parsed.command);
    }
    EXPECT_TRUE(sim::parseScenarioLine("expect stdout 'two words \"quoted\"'").command);
}

TEST(ScenarioDuration, ReadsSecondsMillisecondsAndMinutes) {
    using platform::seconds;
    EXPECT_EQ(sim::parseDuration("0.5s"), seconds(0.5));
    EXPECT_EQ(sim::parseDuration("100ms"), seconds(0.1));
    EXPECT_EQ(sim::parseDuration("2m"), seconds(120));
    EXPECT_EQ(sim::parseDuration("3"), seconds(3));
    for (const char* wrong : {"", "s", "-1s", "1h", "1.5.2s", "nan", "inf"}) {
        EXPECT_FALSE(sim::parseDuration(wrong)) << wrong;
    }
}

struct RunOutcome {
    int status;
    std::string transcript;
    std::string errors;
};

RunOutcome run(std::string_view text) {
    sim::Desktop desktop(testing_support::agentDesktopOptions());
    std::ostringstream transcript;
    std::ostringstream errors;
    auto* saved = std::cerr.rdbuf(errors.rdbuf());
    int status = 0;
    {
        sim::ScenarioRunner runner(
            desktop, [] { return std::make_shared<AppDelegate>(); }, transcript);
        status = runner.runText(text, "test.scenario");
    }
    std::cerr.rdbuf(saved);
    return {status, transcript.str(), errors.str()};
}

TEST(ScenarioRun, AWrongLineStopsTheRunBeforeAnythingHappens) {
    auto outcome = run("companion launch\nagent launch\nwiat 1s\n");
    EXPECT_EQ(outcome.status, 2);
    EXPECT_TRUE(outcome.transcript.empty());
    EXPECT_NE(outcome.errors.find("test.scenario:3: unknown command \"wiat\""), std::string::npos) << outcome.errors;
}

TEST(ScenarioRun, AFailedExpectationNamesItsLineAndGivesStatusOne) {
    auto outcome = run("companion launch\nagent launch\n\nexpect agent terminated\nexpect agent running\n");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.errors.find("test.scenario:4: expected agent terminated, got running"), std::string::npos)
        << outcome.errors;
    EXPECT_NE(outcome.transcript.find("✓ agent running"), std::string::npos) << "the run goes on after a failure";
}

TEST(ScenarioRun, ExpectWithinWaitsOnlyAsLongAsNeeded) {
    auto outcome =
        run("companion launch\nagent launch\nwait 1s\ncompanion quit\nexpect agent terminated --within 5s\n");
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    EXPECT_NE(outcome.transcript.find("[    5.000s] ✓ agent terminated"), std::string::npos) << outcome.transcript;
}

TEST(ScenarioRun, TheCompanionsSettingsGoThroughTheSharedFile) {
    auto outcome =
        run("companion set SwitchTimes --int 41\n"
            "companion set enableForceEnglishBrowserAddress --bool true\n"
            "expect setting SwitchTimes --int 41\n"
            "expect setting enableForceEnglishBrowserAddress --bool true\n"
            "companion remove SwitchTimes\n"
            "expect setting SwitchTimes --absent\n"
            "expect setting enableForceEnglishBrowserAddress --string true\n");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.errors.find("test.scenario:7: expected enableForceEnglishBrowserAddress = \"true\", got true"),
              std::string::npos)
        << outcome.errors;
}

}  // namespace

// The scenario language: what a wrong line says, exit statuses, durations.
#include "Sim/Scenario.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "Sim/Desktop.h"
#include "support/AgentHarness.h"
#include "support/TestFiles.h"

namespace {

// A line goes through the parser alone here; no desktop or runner is involved. An unknown first
// word is answered with the list of commands, an unknown second word with the forms of that
// command, and a wrong argument with the usage of the one form meant. A new row needs fragments
// that tell these answers apart.
TEST(ScenarioLine, AWrongLineSaysWhatWasExpected) {
    struct Case {
        const char* line;
        std::vector<const char*> mentions;
    };
    // A lone comma in these rows is an argument, not punctuation: "key down , --code 43" names a
    // key and a code at once, which exclude each other, and "expect typed ," has its TEXT but
    // lacks --with.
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
        // A refused line must not also hand back a command that a caller could run.
        EXPECT_FALSE(parsed.command);
        for (const char* mention : c.mentions) {
            EXPECT_NE(parsed.error->find(mention), std::string::npos) << c.line << " → " << *parsed.error;
        }
    }
}

// The parser has three outcomes: an error, a command, or neither. Neither means there is nothing
// to do on this line, so a caller has to test both members before using one.
TEST(ScenarioLine, BlankLinesAndCommentsAreNothing) {
    for (const char* line : {"", "   ", "# a comment", "   # indented"}) {
        auto parsed = sim::parseScenarioLine(line);
        EXPECT_FALSE(parsed.error);
        EXPECT_FALSE(parsed.command);
    }
    // The counterpart to the loop: a complete line gives a command. The single quotes keep the
    // space and the inner double quotes within one word.
    EXPECT_TRUE(sim::parseScenarioLine("expect stdout 'two words \"quoted\"'").command);
}

TEST(ScenarioDuration, ReadsSecondsMillisecondsAndMinutes) {
    using platform::seconds;
    EXPECT_EQ(sim::parseDuration("0.5s"), seconds(0.5));
    EXPECT_EQ(sim::parseDuration("100ms"), seconds(0.1));
    EXPECT_EQ(sim::parseDuration("2m"), seconds(120));
    // A number without a unit counts as seconds.
    EXPECT_EQ(sim::parseDuration("3"), seconds(3));
    // Refused are a missing number, a negative one, a unit the language lacks and a second decimal
    // point. "nan" and "inf" are in the list because the C library's number parsing accepts both
    // words.
    for (const char* wrong : {"", "s", "-1s", "1h", "1.5.2s", "nan", "inf"}) {
        EXPECT_FALSE(sim::parseDuration(wrong)) << wrong;
    }
}

// The limit is 365 days of 86400 s, which is 31536000 s, and that value itself is allowed. It
// applies after the unit is worked out: 525600m is 525600 × 60 = 31536000 s and passes, while
// 525601m is 60 s too long.
TEST(ScenarioDuration, AYearAtMost) {
    using platform::seconds;
    EXPECT_EQ(sim::parseDuration("31536000"), seconds(31536000));
    EXPECT_EQ(sim::parseDuration("525600m"), seconds(31536000));
    // Besides values past the limit, this covers 1e999, which is too large for a double, a
    // negative value however small, and a leading plus sign, which is refused although 1s is in
    // range.
    for (const char* wrong : {"31536000.5", "525601m", "1e10", "1e300s", "1e999", "-0.001ms", "+1s", "-inf"}) {
        EXPECT_FALSE(sim::parseDuration(wrong)) << wrong;
    }
}

// Every number in a line is checked when the line is read: nothing wraps, clamps or turns
// infinite, and nothing starts a run that does not end.
TEST(ScenarioNumbers, OutOfRangeNumbersAreRefusedWhenTheLineIsRead) {
    struct Case {
        const char* line;
        const char* mention;
    };
    const Case refused[] = {
        {"wait 1e10", "at most a year"},
        {"wait 1e9", "at most a year"},
        {"wait -1", "\"-1\""},
        {"expect agent running --within 1e300s", "--within"},
        {"admin approve --after 400d", "--after"},
        {"tap timeout -1s", "at most a year"},
        {"type a --interval 1e12", "--interval"},
        {"key press , --repeats 100000000", "from 0 to 10000"},
        {"key press , --repeats -1", "\"-1\""},
        {"key press --code -1", "\"-1\""},
        {"key press --code 65536", "from 0 to 65535"},
        {"expect posted X --count -1", "\"-1\""},
        {"expect stdout X --count 18446744073709551616", "from 0 to 1000000"},
        {"expect locations -1", "\"-1\""},
        {"expect location -1 InputID X", "from 1 to 1000000"},
        {"companion assign -1 com.apple.keylayout.ABC", "\"-1\""},
        {"companion assign 0 com.apple.keylayout.ABC", "from 1 to 1000000"},
        {"window press Go --index 1000001", "--index"},
        {"companion set K --int 9223372036854775808", "9223372036854775808"},
        {"companion set K --int -9223372036854775809", "-9223372036854775809"},
        {"companion set K --int 1.5", "1.5"},
        {"companion set K --real 1e999", "finite"},
        {"companion set K --real nan", "finite"},
        {"expect setting K --real -inf", "finite"},
        {"focus com.a --number AXValue=1e999", "finite"},
        {"focus com.a --number AXValue=nan", "finite"},
        {"expect window shown --height 1e999", "--height"},
        {"expect window shown --height -1", "--height"},
        {"screen 1e999x900", "1e999x900"},
        {"screen 200000x900", "200000x900"},
        {"window-list add --agent --layer 2147483648", "2147483648"},
    };
    for (const auto& c : refused) {
        auto parsed = sim::parseScenarioLine(c.line);
        ASSERT_TRUE(parsed.error) << c.line;
        EXPECT_FALSE(parsed.command) << c.line;
        EXPECT_NE(parsed.error->find(c.mention), std::string::npos) << c.line << " → " << *parsed.error;
    }
    for (const char* line : {"wait 31536000", "key press , --repeats 10000", "expect posted X --count 0",
                             "companion set K --int 9223372036854775807", "companion set K --int -9223372036854775808",
                             "companion set K --real -1.5e308", "window-list add --agent --layer -2147483648",
                             "expect locations 1000000", "focus com.a --number AXValue=-2.5"}) {
        EXPECT_FALSE(sim::parseScenarioLine(line).error) << line << " → " << *sim::parseScenarioLine(line).error;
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

// A double cannot tell these integers apart: 9223372036854775806 and 9223372036854775807 both
// round to 2^63. The fifth line therefore expects a value one too low and has to fail. If the
// setting or the comparison went through a double, the two would be equal and the run would end
// with 0.
TEST(ScenarioRun, TheExtremeIntegersReachTheFileExactly) {
    auto outcome =
        run("companion set Big --int 9223372036854775807\n"
            "companion set Small --int -9223372036854775808\n"
            "expect setting Big --int 9223372036854775807\n"
            "expect setting Small --int -9223372036854775808\n"
            "expect setting Big --int 9223372036854775806\n");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.errors.find("test.scenario:5: expected Big = 9223372036854775806, got 9223372036854775807"),
              std::string::npos)
        << outcome.errors;
}

// The status tells how the first line was read. The first text gives 1, so its first line parsed
// and the run got as far as the expect, which fails as no agent was launched. A mark left on the
// word "wait" would give 2 instead.
TEST(ScenarioRun, AByteOrderMarkAtTheStartIsNotPartOfTheFirstCommand) {
    struct Case {
        const char* text;
        int status;
    };
    // A hexadecimal escape in a C++ literal takes in all the hex digits that follow it. These
    // texts go on with "w" or "#", which end the escape; one that went on with a letter from a to
    // f would need the literal split after \xBF.
    const Case cases[] = {
        {"\xEF\xBB\xBFwait 1s\nexpect agent terminated --within 0s\n", 1},
        {"\xEF\xBB\xBF# a comment first\nwait 1s\n", 0},
        {"wait 1s\n\xEF\xBB\xBFwait 1s\n", 2},  // only at the start
    };
    for (const auto& c : cases) {
        auto outcome = run(c.text);
        EXPECT_EQ(outcome.status, c.status) << c.text << "\n" << outcome.errors;
    }
}

TEST(ScenarioRun, ANumberOutOfRangeStopsTheRunNamingTheLine) {
    auto outcome = run("agent launch\nwait 1e10\n");
    EXPECT_EQ(outcome.status, 2);
    EXPECT_TRUE(outcome.transcript.empty());
    EXPECT_NE(outcome.errors.find("test.scenario:2: DURATION: expected a duration"), std::string::npos)
        << outcome.errors;
}

TEST(ScenarioFile, AFileThatNeverEndsIsRefusedPastTheLimit) {
    std::string error;
    // The device delivers zero bytes without end and has no useful size to ask for, so the reader
    // must count what it reads and stop past the limit. A reader that waited for the end of the
    // file would hang this test.
    EXPECT_FALSE(sim::readScenarioFile("/dev/zero", error));
    EXPECT_NE(error.find("larger than"), std::string::npos) << error;

    const testing_support::ScratchFolder scratch("scenario-file");
    // A reference into scratch, so scratch has to stay alive for as long as folder is used.
    const std::filesystem::path& folder = scratch.path();
    // The limit is inclusive: a file of exactly kMaxScenarioFileBytes is read whole, and one byte
    // more is refused. The content does not matter, as nothing here parses it.
    testing_support::writeBytes(folder / "fits.scenario", std::string(sim::kMaxScenarioFileBytes, '#'));
    testing_support::writeBytes(folder / "over.scenario", std::string(sim::kMaxScenarioFileBytes + 1, '#'));
    auto fits = sim::readScenarioFile((folder / "fits.scenario").string(), error);
    ASSERT_TRUE(fits) << error;
    EXPECT_EQ(fits->size(), sim::kMaxScenarioFileBytes);
    EXPECT_FALSE(sim::readScenarioFile((folder / "over.scenario").string(), error));
    EXPECT_FALSE(sim::readScenarioFile((folder / "missing.scenario").string(), error));
    // The same string serves all the calls, so this reads the message of the last one, about the
    // file that does not exist.
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
}

// The console ends as a scenario file does: 2 for a line that did not parse, 1 for a failed expect.
TEST(ScenarioConsole, ExitsAsAScenarioDoes) {
    struct Case {
        const char* input;
        int status;
    };
    const Case cases[] = {
        {"wait 1s\nexpect agent terminated --within 0s\n", 1},
        {"wiat 1s\n", 2},
        {"wiat 1s\nexpect agent terminated\n", 2},
        {"\xEF\xBB\xBF# fine\ncompanion set K --int 1\nexpect setting K --int 1", 0},
    };
    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::string input = c.input;
        ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        ::close(fds[1]);
        sim::Desktop desktop(testing_support::agentDesktopOptions());
        std::ostringstream transcript;
        std::ostringstream errors;
        auto* saved = std::cerr.rdbuf(errors.rdbuf());
        int status = 0;
        {
            sim::ScenarioRunner runner(
                desktop, [] { return std::make_shared<AppDelegate>(); }, transcript);
            status = runner.runConsole(fds[0]);
        }
        std::cerr.rdbuf(saved);
        ::close(fds[0]);
        EXPECT_EQ(status, c.status) << c.input << "\n" << errors.str();
    }
}

// The first two lines are valid commands, so an empty transcript shows that the whole text is
// parsed before the first command runs. Parsing line by line during the run would leave both
// launches in the transcript.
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

// The stamp proves the early finish. The expect begins after the 1 s wait, so if it used up its
// full 5 s it would be stamped 6.000 or later; 5.000 means it passed as soon as the agent had
// ended.
TEST(ScenarioRun, ExpectWithinWaitsOnlyAsLongAsNeeded) {
    auto outcome =
        run("companion launch\nagent launch\nwait 1s\ncompanion quit\nexpect agent terminated --within 5s\n");
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    EXPECT_NE(outcome.transcript.find("[    5.000s] ✓ agent terminated"), std::string::npos) << outcome.transcript;
}

// The first six lines hold, among them the check that a removed key is absent. The seventh must
// fail: the stored value is a Boolean, and a string with the same spelling is not equal to it. The
// message shows the difference by quoting the string and leaving the Boolean bare.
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

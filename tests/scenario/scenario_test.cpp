// The scenario language: what a wrong line says, exit statuses, durations.
#include "Scenario/Scenario.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "Sim/Desktop.h"
#include "support/AgentHarness.h"
#include "support/ChildProcess.h"
#include "support/ScenarioRun.h"
#include "support/TestFiles.h"

namespace {

TEST(ScenarioLine, AWrongLineSaysWhatWasExpected) {
    struct Case {
        const char* line;
        std::vector<const char*> mentions;
    };
    const Case cases[] = {
        {"wiat 5s", {"unknown command \"wiat\" (did you mean \"wait\"?); commands: app, agent, companion"}},
        {"expcet agent running", {"(did you mean \"expect\"?)"}},
        {"frobnicate", {"unknown command \"frobnicate\"; commands: app, agent"}},
        {"wait soon", {"expected a duration", "soon", "expected: wait DURATION"}},
        {"wait", {"DURATION", "expected: wait DURATION"}},
        {"companion post", {"NAME is required", "expected: companion post NAME [--object OBJECT]"}},
        {"companion set SwitchTimes --bool maybe", {"maybe", "expected: companion set KEY"}},
        {"companion set SwitchTimes", {"expected: companion set KEY"}},
        {"companion fly", {"\"companion fly\" is not a command", "expected one of: companion launch"}},
        {"expect", {"the command needs one of its forms", "expected one of: expect agent"}},
        {"expect agent running 1s --withn", {"unexpected words: 1s --withn;"}},
        {"click --twice", {"an unexpected word: --twice;"}},
        {"companion lanch", {"(did you mean \"companion launch\"?)"}},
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
    EXPECT_EQ(sim::parseDuration("1.5h"), seconds(5400));
    EXPECT_EQ(sim::parseDuration("2d"), seconds(172800));
    EXPECT_EQ(sim::parseDuration("365d"), seconds(31536000));
    for (const char* wrong : {"", "s", "-1s", "h", "1hd", "366d", "1.5.2s", "nan", "inf", "2w"}) {
        EXPECT_FALSE(sim::parseDuration(wrong)) << wrong;
    }
}

TEST(ScenarioDuration, AYearAtMost) {
    using platform::seconds;
    EXPECT_EQ(sim::parseDuration("31536000"), seconds(31536000));
    EXPECT_EQ(sim::parseDuration("525600m"), seconds(31536000));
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
        {"type ab --interval 31536000", "more than a year"},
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

using testing_support::runWithRunner;
constexpr auto run = testing_support::runScenario;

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

TEST(ScenarioRun, AByteOrderMarkAtTheStartIsNotPartOfTheFirstCommand) {
    struct Case {
        const char* text;
        int status;
    };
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
    EXPECT_FALSE(sim::readScenarioFile("/dev/zero", error));
    EXPECT_NE(error.find("larger than"), std::string::npos) << error;

    const testing_support::ScratchFolder scratch("scenario-file");
    const std::filesystem::path& folder = scratch.path();
    testing_support::writeBytes(folder / "fits.scenario", std::string(sim::kMaxScenarioFileBytes, '#'));
    testing_support::writeBytes(folder / "over.scenario", std::string(sim::kMaxScenarioFileBytes + 1, '#'));
    auto fits = sim::readScenarioFile((folder / "fits.scenario").string(), error);
    ASSERT_TRUE(fits) << error;
    EXPECT_EQ(fits->size(), sim::kMaxScenarioFileBytes);
    EXPECT_FALSE(sim::readScenarioFile((folder / "over.scenario").string(), error));
    EXPECT_FALSE(sim::readScenarioFile((folder / "missing.scenario").string(), error));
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
        // A refused command counts as in a file, though the console goes on.
        {"companion launch\nagent launch\nagent launch\nexpect agent running\n", 2},
        // The console's own words are no wrong lines; quit ends the session there.
        {"help\nhelp wait\nhelp wiat\nstatus\nquit\nwiat 1s\n", 0},
    };
    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::string input = c.input;
        ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        ::close(fds[1]);
        auto outcome = runWithRunner([&](sim::ScenarioRunner& runner) { return runner.runConsole(fds[0]); });
        ::close(fds[0]);
        EXPECT_EQ(outcome.status, c.status) << c.input << "\n" << outcome.errors;
    }
}

// In real time the console's lines are taken as they come: a command that came in while the
// desktop was busy shows when it arrived beside when it ran; one that did not wait shows no
// arrival, nor does one that came while the command before it ran.
TEST(ScenarioConsole, ACommandThatWaitedForTheDesktopShowsWhenItArrived) {
    sim::DesktopOptions options = testing_support::agentDesktopOptions();
    options.clock = sim::ClockKind::realClock;
    sim::Desktop desktop(options);
    std::ostringstream transcript;
    sim::ScenarioRunner runner(
        desktop, [] { return std::make_shared<AppDelegate>(); }, transcript);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string input = "wait 0s\nwait 20ms\nwait 0s\n";
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    // The main thread computes for 30 ms before the console takes its first line.
    desktop.postToMain([] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
        while (std::chrono::steady_clock::now() < end) {
        }
    });
    EXPECT_EQ(runner.runConsole(fds[0]), 0);
    ::close(fds[0]);
    std::istringstream lines(transcript.str());
    std::vector<std::string> commands;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" > ") != std::string::npos) commands.push_back(line);
    }
    ASSERT_EQ(commands.size(), 3u) << transcript.str();
    // "[    0.046s] > wait 20ms  (arrived [    0.040s])": when it ran, and when it came in.
    auto ranAt = [](const std::string& line) { return std::stod(line.substr(line.find('[') + 1)); };
    auto arrivedAt = [](const std::string& line) -> std::optional<double> {
        const auto at = line.find("(arrived [");
        if (at == std::string::npos) return std::nullopt;
        return std::stod(line.substr(at + 10));
    };
    // All three lines were in before the desktop's 30 ms: the first waited for it.
    ASSERT_TRUE(arrivedAt(commands[0])) << commands[0];
    EXPECT_LT(*arrivedAt(commands[0]), 0.030) << commands[0];
    EXPECT_GE(ranAt(commands[0]), 0.030) << commands[0];
    // The third came in during the 20 ms wait before it: it waited from that wait's end at most.
    if (auto arrived = arrivedAt(commands[2])) {
        EXPECT_GE(*arrived, ranAt(commands[1]) + 0.020) << commands[2];
    }
}

// What the console's own words print.
TEST(ScenarioConsole, HelpStatusAndQuit) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string input =
        "help\nhelp wait\nhelp expect tap\nhelp expcet\nstatus\n"
        "app launch com.apple.TextEdit --name TextEdit --front\ninput install com.apple.keylayout.ABC\n"
        "input select com.apple.keylayout.ABC\ncompanion launch\naccessibility grant\nagent launch\n"
        "expect agent running\nstatus\nquit\nexpect agent terminated\n";
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    auto outcome = runWithRunner([&](sim::ScenarioRunner& runner) { return runner.runConsole(fds[0]); });
    ::close(fds[0]);
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    const std::string statusAfterLaunch =
        "  front application   com.apple.TextEdit (TextEdit)\n  input source        com.apple.keylayout.ABC\n"
        "  agent               running, keyboard tap armed\n  home";
    for (const std::string& text : std::vector<std::string>{
             "Scenario commands (one a line",
             "help [COMMAND] (this, or one command's forms)",
             "let time pass:\n  wait DURATION\n",
             "  expect tap (armed | none)",
             "no command \"expcet\" (did you mean \"expect\"?)",
             "  front application   none\n  input source        none\n  agent               not launched",
             statusAfterLaunch,
             "> quit\n",
             "1 expectation held, 0 failed",
         }) {
        EXPECT_NE(outcome.transcript.find(text), std::string::npos) << text << " in\n" << outcome.transcript;
    }
    EXPECT_EQ(outcome.transcript.find("help expect tap:\n  expect agent"), std::string::npos)
        << "one form only: " << outcome.transcript;
    EXPECT_EQ(outcome.transcript.find("> expect agent terminated"), std::string::npos) << "quit ended it";
}

// The closing count takes in the lines refused or not understood, and a first word that is no
// command is answered with every word that is one here, the console's own too, written out
// where it holds a control character.
TEST(ScenarioConsole, TheCountAndTheMessagesSayWhatFailed) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string input =
        "companion launch\nagent launch\nagent launch\n\x04status\nwiat 1s\nexpect agent running\n";
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    auto outcome = runWithRunner([&](sim::ScenarioRunner& runner) { return runner.runConsole(fds[0]); });
    ::close(fds[0]);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.transcript.find("1 expectation held, 3 failed (1 line refused, 2 lines not understood)\n"),
              std::string::npos)
        << outcome.transcript;
    EXPECT_NE(outcome.errors.find("unknown command \"\\x04status\""), std::string::npos) << outcome.errors;
    EXPECT_NE(outcome.errors.find(", help, status, quit\n"), std::string::npos) << outcome.errors;
}

// Tab offers the words that can come next.
TEST(ScenarioConsole, CompletionOffersCommandsFormsAndOptions) {
    struct Case {
        const char* before;
        std::vector<const char*> offered;
        std::vector<const char*> notOffered;
    };
    const Case cases[] = {
        {"", {"app", "expect", "wait"}, {"--fn", "launch"}},
        {"companion ", {"launch", "setup", "assign"}, {"companion"}},
        {"expect tap ", {"--within"}, {"armed"}},
        {"click ", {"--fn"}, {"launch"}},
        {"expect ", {"agent", "stdout", "order"}, {"--within"}},
    };
    for (const auto& c : cases) {
        auto words = sim::scenarioCompletions(c.before);
        for (const char* word : c.offered) {
            EXPECT_NE(std::find(words.begin(), words.end(), word), words.end()) << c.before << "|" << word;
        }
        for (const char* word : c.notOffered) {
            EXPECT_EQ(std::find(words.begin(), words.end(), word), words.end()) << c.before << "|" << word;
        }
    }
    // A word of the user's (a bundle identifier) fits where no form is left to name.
    const std::pair<const char*, bool> values[] = {
        {"", false}, {"agent ", false}, {"app ", false}, {"app front ", true}, {"app launch x --name ", true},
    };
    for (const auto& [before, takesValue] : values)
        EXPECT_EQ(sim::scenarioTakesValueAfter(before), takesValue) << before;
    // The nearest name, for what was misspelt; none for a word far from every one.
    const std::vector<std::string> names{"wait", "window", "expect", "focus"};
    EXPECT_EQ(sim::nearestName("wiat", names), "wait");
    EXPECT_EQ(sim::nearestName("expcet", names), "expect");
    EXPECT_EQ(sim::nearestName("fcous", names), "focus");
    EXPECT_EQ(sim::nearestName("zzzz", names), std::nullopt);
    EXPECT_EQ(sim::nearestName("", names), std::nullopt);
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

namespace {

struct RunCase {
    std::string name;
    std::string text;
    int status;
    std::string mention;  // in the transcript or the errors
};

std::string repeated(std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

void expectRuns(std::span<const RunCase> cases) {
    for (const auto& c : cases) {
        auto outcome = run(c.text);
        EXPECT_EQ(outcome.status, c.status) << c.name << "\n" << outcome.errors << outcome.transcript;
        std::string all = outcome.transcript + outcome.errors;
        EXPECT_NE(all.find(c.mention), std::string::npos) << c.name << ": no " << c.mention << " in\n" << all;
    }
}

// Words are split as a shell splits them: quotes inside a word, empty texts, escapes.
TEST(ScenarioWords, QuotesWorkInsideAWordAndAnEmptyTextIsAWord) {
    const RunCase cases[] = {
        {"empty string", "companion set K --string \"\"\nexpect setting K --string ''\n", 0, "✓ K = \"\""},
        {"empty is not absent", "companion set K --string \"\"\nexpect setting K --absent\n", 1, "got \"\""},
        {"quotes inside a word", "companion set K --string a\"b c\"d\nexpect setting K --string 'ab cd'\n", 0,
         "✓ K = \"ab cd\""},
        {"escapes", "companion set K --string a\\ b\\\"\nexpect setting K --string 'a b\"'\n", 0, "✓ K = \"a b\\\"\""},
        {"entry under the empty identifier",
         "companion force-english \"\" on\n"
         "expect setting vaneKey --plist "
         "'<dict><key></key><dict><key>ForceEnglishSymbols</key><true/></dict></dict>'\n",
         0, "✓ vaneKey"},
        {"a comment after the words", "companion set K --int 1 # the first\nexpect setting K --int 1\n", 0, "✓ K = 1"},
        {"an open quote", "companion set K --string 'open\n", 2, "test.scenario:1: a quote is not closed"},
    };
    expectRuns(cases);
}

TEST(ScenarioPlist, AnyValueGoesInAsItsElement) {
    const RunCase cases[] = {
        {"integer", "companion set K --plist '<integer>7</integer>'\nexpect setting K --int 7\n", 0, "✓ K = 7"},
        {"real", "companion set K --plist '<real>1.5</real>'\nexpect setting K --real 1.5\n", 0, "✓ K = 1.5"},
        {"true", "companion set K --plist '<true/>'\nexpect setting K --bool true\n", 0, "✓ K = true"},
        {"a string where a Boolean belongs",
         "companion set K --plist '<string>YES</string>'\nexpect setting K --bool true\n", 1, "got \"YES\""},
        {"nested",
         "companion set K --plist "
         "'<array><dict><key>InputID</key><integer>7</integer></dict><string>odd</string></array>'\n"
         "expect locations 0\nexpect setting K --plist '<array><dict><key>InputID</key><integer>7</integer></dict>"
         "<string>odd</string></array>'\n",
         0, "✓ K = [{\"InputID\": 7}, \"odd\"]"},
        {"a number where the list's InputID belongs",
         "companion set arrOfLocationInfoPro --plist "
         "'<array><dict><key>InputID</key><integer>7</integer></dict></array>'\n"
         "expect location 1 InputID 7\n",
         1, "got 7"},
        {"not an element", "companion set K --plist '<strin>'\n", 2, "--plist: expected one property-list element"},
        {"deeper than the limit", "companion set K --plist '" + repeated("<array>", 257) + "'\n", 2,
         "nested deeper than 256 levels"},
    };
    expectRuns(cases);
}

// The agent's bundle information and resources at launch, and a post during the launch.
TEST(ScenarioAgentLaunch, TheBundleAsAnotherBuildWouldHaveIt) {
    const RunCase cases[] = {
        {"the offered version", "companion launch\nagent launch\nexpect window shown --within 7s\n", 0,
         "shown      Vanekey Agent Permissions"},
        {"another version",
         "companion launch\nagent launch --info CFBundleShortVersionString=2.4.0\nwait 7s\n"
         "expect window shown --count 0\n",
         0, "✓ window shown 0 time(s)"},
        {"no build",
         "companion launch\nagent launch --no-info CFBundleVersion\nwait 7s\nexpect window shown --count 0\n", 0,
         "✓ window shown 0 time(s)"},
        {"no display name", "companion launch\nagent launch --no-info CFBundleDisplayName\nwait 6s\n", 0,
         "shown      VanekeyAgent Permissions"},
        {"no name at all",
         "companion launch\nagent launch --no-info CFBundleDisplayName --no-info CFBundleName\nwait 6s\n", 0,
         "shown       Permissions"},
        {"a missing resource bundle",
         "companion launch\nagent launch --missing QXPermissionManager.bundle\nwait 6s\n"
         "expect stdout '无法加载 QXPermissionManager.bundle'\n",
         0, "✓ stdout"},
        {"a missing image",
         "companion launch\nagent launch --missing QXPermissionManager.bundle/Accessbility@2x.png\nwait 6s\n"
         "expect stdout \"嵌套 Bundle 路径: $AGENT_BUNDLE/Contents/Resources/QXPermissionManager.bundle\"\n",
         0, "✓ stdout"},
        // Values that are not text, and keys in one dictionary only: the display name is read
        // from the localised one.
        {"a build that is a number",
         "companion launch\nagent launch --info-int CFBundleVersion=2025081101\nwait 7s\n"
         "expect window shown --count 0\n",
         0, "· agent bundle: CFBundleVersion = 2025081101\n"},
        {"a display name that is not text",
         "companion launch\nagent launch --info-bool CFBundleDisplayName=true\nwait 6s\n", 0,
         "shown      VanekeyAgent Permissions"},
        {"a display name in the plain dictionary only",
         "companion launch\nagent launch --info CFBundleDisplayName=Other --info-in plain\nwait 6s\n", 0,
         "shown      Vanekey Agent Permissions"},
        {"a display name in the localised dictionary only",
         "companion launch\nagent launch --info CFBundleDisplayName=Other --info-in localized\nwait 6s\n", 0,
         "shown      Other Permissions"},
        {"not an integer", "agent launch --info-int CFBundleVersion=1.5\n", 2, "--info-int: expected KEY=N"},
        {"a path out of the bundle", "agent launch --missing ../Info.plist\n", 2, "--missing"},
        {"not an assignment", "agent launch --info CFBundleVersion\n", 2, "expected KEY=VALUE"},
        // Posted while the launch runs, before the agent observes: not seen.
        {"a quit request during the launch",
         "companion launch\nagent launch --post TerminateVanekeyAgent\nwait 1s\nexpect agent running\n", 0,
         "during the launch"},
    };
    expectRuns(cases);
}

// A desktop where the agent selects ABC for a comma typed with this input source current and
// then logs the restore of it: "恢复到之前的输入法: " and the identifier.
std::string restoring(const std::string& identifier) {
    return "app launch com.apple.TextEdit --front\ncompanion launch\naccessibility grant\n"
           "input install com.apple.keylayout.ABC\ninput install " +
           identifier + "\ninput select " + identifier +
           "\nagent launch\ncompanion force-english com.apple.TextEdit on\nwait 1s\nkey press ,\nwait 0.1s\n";
}

TEST(ScenarioChecks, WhatAScenarioCanObserve) {
    const char* recording =
        "app launch com.apple.TextEdit --front\ncompanion launch\naccessibility grant\nagent launch\n"
        "focus com.apple.TextEdit --attr AXRole=AXTextArea\ncompanion setup on\n";
    auto with = [&](const char* rest) { return std::string(recording) + rest; };
    const RunCase cases[] = {
        {"order within one instant",
         with("click --fn\nexpect order 'wrote arrOfLocationInfoPro' 'posted AddLocationInfoByVanekeyAgent'\n"), 0,
         "✓ \"wrote arrOfLocationInfoPro\", then"},
        {"the reverse order fails",
         with("click --fn\nexpect order 'posted AddLocationInfoByVanekeyAgent' 'wrote arrOfLocationInfoPro'\n"), 1,
         "got no \"wrote arrOfLocationInfoPro\" after \"posted AddLocationInfoByVanekeyAgent\""},
        {"an unknown kind", with("expect order 'sent X' 'posted Y'\n"), 2, "KIND one of"},
        {"no object, no user information",
         with("click --fn\nexpect posted AddLocationInfoByVanekeyAgent --no-object --no-user-info --count 1\n"), 0,
         "✓ posted AddLocationInfoByVanekeyAgent with no object and no user information 1 time(s)"},
        {"accessibility calls since the last check",
         with("expect ax-calls 1\nclick --fn\nexpect ax-calls 10\nexpect ax-calls 0\n"), 0, "✓ 0 accessibility"},
        {"too few accessibility calls", with("click --fn\nexpect ax-calls 0\n"), 1, "got 11"},
        {"applications", with("expect app com.apple.TextEdit running\nexpect app com.apple.Notes running\n"), 1,
         "expected \"com.apple.Notes\" running, got 0 running"},
        {"a line by pattern",
         "companion launch\nagent launch --missing QXPermissionManager.bundle\n"
         "expect stdout --matching '无法加载 .*\\.bundle' --within 7s\nexpect stdout --matching '无法' --count 0\n",
         0, "✓ stdout matching"},
        // The whole line is matched, and the matcher neither recurses over the line nor
        // backtracks without end: a pathological pattern is undecided, and fails the check even
        // where no match was wanted.
        {"a line of 60 000 characters",
         restoring(std::string(60'000, 'x')) + "expect log --matching '恢复.*' --count 1\n", 0,
         "✓ log matching \"恢复.*\" 1 time(s)"},
        {"the whole line, not its start",
         restoring("abc") + "expect log --matching '恢复到之前的输入法: ab|恢复到之前的输入法: abc' --count 1\n"
                            "expect log --matching '恢复到之前的输入法: ab' --count 0\n",
         0, "✓ log matching \"恢复到之前的输入法: ab\" 0 time(s)"},
        {"a pattern that backtracks without end",
         restoring(std::string(30, 'x') + "yz") + "expect log --matching '恢复到之前的输入法: (x+x+)+y' --count 0\n", 1,
         "line(s) the pattern could not decide"},
        {"a pattern cannot lift the limit", "expect log --matching '(*LIMIT_MATCH=99999999)a'\n", 2,
         "cannot set the matcher's limits"},
        {"an open quotation", "expect log --matching '\\Qa'\n", 2, "not a regular expression"},
        {"a wrong pattern", "expect log --matching '('\n", 2, "--matching: not a regular expression"},
        {"a pattern too long", "expect log --matching '" + std::string(257, 'a') + "'\n", 2, "at most 256"},
        {"files tried", with("expect files-tried /x ~/y\n"), 1, "expected files tried: /x, "},
        {"a permission watch this program cannot start", with("agent watch-permissions full-disk\n"), 1,
         "this program cannot start it"},
        {"a kind named twice", "agent watch-permissions full-disk full-disk\n", 2, "named twice"},
        {"a raw kind is its name", "agent watch-permissions 2 full-disk\n", 2, "named twice"},
        {"a raw kind out of range", "agent watch-permissions 4\n", 2, "KIND"},
        // That something did not happen, and how far apart two effects are.
        {"an order counted",
         with("click --fn\nclick --fn\nexpect order 'wrote arrOfLocationInfoPro' "
              "'posted AddLocationInfoByVanekeyAgent' --count 2\n"),
         0, "✓ \"wrote arrOfLocationInfoPro\", then \"posted AddLocationInfoByVanekeyAgent\" 2 time(s)"},
        {"one effect that never came", with("expect order terminated --count 0\nexpect tap-off --count 0\n"), 0,
         "✓ tap-off (any) 0 time(s)"},
        {"one effect needs a count", "expect order terminated\n", 2, "one effect alone needs --count"},
        {"at least this far apart",
         restoring("abc") + "expect order 'selected com.apple.keylayout.ABC' 'selected abc' --apart-at-least 50ms\n", 0,
         "each at least 0.05s after the one before"},
        {"not within this span",
         restoring("abc") + "expect order 'selected com.apple.keylayout.ABC' 'selected abc' --apart-within 50ms\n", 1,
         "got no \"selected abc\" after \"selected com.apple.keylayout.ABC\""},
        {"nothing heard without a bus", "expect heard StartSetUpSwitchInputByLocation --count 0\n", 0,
         "✓ heard \"StartSetUpSwitchInputByLocation\" 0 time(s)"},
        {"a post during the launch with its object",
         "companion launch\nagent launch --post TerminateVanekeyAgent --object cn.tarnwick.VanekeyAgent\n", 0,
         "companion posted TerminateVanekeyAgent (object cn.tarnwick.VanekeyAgent) during the launch"},
        {"an object needs a post", "agent launch --object x\n", 2, "--object"},
        // The system-wide focus in another application than the frontmost one: a capture takes
        // the frontmost application's identifier and the other one's element.
        {"another application's focused element",
         "app launch com.apple.TextEdit\napp launch com.apple.Notes --front\ncompanion launch\naccessibility grant\n"
         "agent launch\nfocus com.apple.TextEdit --attr 'AXIdentifier=First Text View'\n"
         "focused-value --app com.apple.TextEdit\ncompanion setup on\nclick --fn\n"
         "expect location 1 BundleIdentifier com.apple.Notes\nexpect location 1 AXIdentifier 'First Text View'\n",
         0, "· the focused element is com.apple.TextEdit's"},
        {"another application without a focused element",
         "app launch com.apple.TextEdit\nfocused-value --app com.apple.TextEdit\n", 1, "it has none (focus sets one)"},
        {"a mark once the lines before it ran", "wait 2s\nmark here\n", 0, "[    2.000s] · mark here"},
        {"a synthetic mouse event",
         "pointer 10,20\ncompanion launch\nagent launch\nwait 6s\nwindow press Authorize\n"
         "expect mouse-event left-up --count 1\n",
         0, "mouse-event type 2  (at (10, 20)"},
        {"a key in an application without bundle identifier", "app launch --front\ntype a\n", 0,
         "in an application without bundle identifier (pid"},
    };
    expectRuns(cases);
}

// The transcript read cold: the file's comments where the run reaches them, English beside the
// agent's Chinese lines, why an agent without companion ends, and a closing count.
TEST(ScenarioRun, TheTranscriptExplainsItself) {
    const RunCase cases[] = {
        {"comments", "# The first part.\ncompanion launch\n  # indented\nwait 1s # after the words\n", 0,
         "[    0.000s] # The first part.\n[    0.000s] > companion launch\n"},
        {"an indented comment", "companion launch\n  # indented\n", 0, "[    0.000s] # indented\n"},
        {"a closing count",
         "companion launch\nagent launch\nexpect agent running\nexpect agent running\nexpect agent terminated\n", 1,
         "] 2 expectations held, 1 failed\n"},
        {"the count when a command stops the run", "companion launch\nagent launch\nagent launch\n", 2,
         "] 0 expectations held, 1 failed (1 line refused)\n"},
        {"a gloss beside the line, not in it", restoring("abc") + "expect log '恢复到之前的输入法: abc'\n", 0,
         "恢复到之前的输入法: abc  ≈ back to the input source before the forced key\n"},
        {"no companion", "agent launch\nexpect agent terminated\n", 0,
         "· the agent found no companion app running and quit (companion launch starts one)"},
        {"the companion gone later",
         "companion launch\nagent launch\ncompanion quit\nexpect agent terminated --within 6s\n", 0,
         "terminated agent  ≈ no companion app runs: the agent quits without it\n"},
    };
    expectRuns(cases);
    auto comment = run("wait 1s # after the words\n");
    EXPECT_EQ(comment.transcript.find("] # after the words"), std::string::npos)
        << "only whole-line comments: " << comment.transcript;
}

}  // namespace

namespace {

// The sample message in the docs lists every command the parser has, so that a new command
// cannot leave the docs behind.
TEST(ScenarioDocs, TheSampleErrorListsEveryCommand) {
    auto docs =
        testing_support::readBytes(std::filesystem::path(VANEKEY_EXAMPLES_DIR) / ".." / "docs" / "SCENARIOS.md");
    const std::string start = "unknown command \"wiat\" (did you mean \"wait\"?); commands: ";
    auto at = docs.find(start);
    ASSERT_NE(at, std::string::npos) << "no sample message in docs/SCENARIOS.md";
    at += start.size();
    std::string listed = docs.substr(at, docs.find('\n', at) - at);
    std::string parsed;
    for (const auto& name : sim::scenarioCommandNames()) parsed += (parsed.empty() ? "" : ", ") + name;
    EXPECT_EQ(listed, parsed);
}

// What the README and the user's guide say of running the tour twice with the same home holds:
// the second run fails as many expectations as they name.
TEST(ScenarioDocs, TheTourRunTwiceFailsAsManyAsTheDocsSay) {
    testing_support::ScratchFolder scratch("tour-twice");
    const std::string tour = std::string(VANEKEY_EXAMPLES_DIR) + "/tour.scenario";
    std::string second;
    for (int run = 0; run < 2; ++run) {
        testing_support::ChildProcess program(
            {VANEKEY_AGENT_EXECUTABLE, "--scenario", tour, "--home", (scratch.path() / "home").string()},
            scratch.path() / "errors.txt");
        program.readToEnd();
        EXPECT_EQ(program.wait(), run == 0 ? 0 : 1) << testing_support::readBytes(scratch.path() / "errors.txt");
        second = program.output();
    }
    const std::string held = " held, ";
    auto at = second.rfind(held);
    ASSERT_NE(at, std::string::npos) << second;
    const int failed = std::stoi(second.substr(at + held.size()));
    const char* const kWords[] = {"no",       "one",     "two",     "three",     "four",     "five",     "six",
                                  "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",   "thirteen",
                                  "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen", "twenty"};
    ASSERT_LT(failed, static_cast<int>(std::size(kWords))) << second;
    const std::string claim = std::string("fails ") + kWords[failed] + " expectations";
    for (const char* doc : {"README.md", "docs/USING.md"}) {
        auto text = testing_support::readBytes(std::filesystem::path(VANEKEY_EXAMPLES_DIR) / ".." / doc);
        // The words may break across a line.
        for (auto& c : text) c = c == '\n' ? ' ' : c;
        EXPECT_NE(text.find(claim), std::string::npos) << doc << " does not say \"" << claim << "\"";
    }
}

}  // namespace

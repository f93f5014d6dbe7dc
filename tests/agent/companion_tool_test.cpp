// The companion stand-in program and a running agent writing the same settings file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "Sim/SimAccessibility.h"
#include "Sim/SimEvents.h"
#include "Sim/SimNotifications.h"
#include "Store/PreferencesFile.h"
#include "VanekeyAgent/QXSharedSettings.h"
#include "support/AgentHarness.h"
#include "support/ChildProcess.h"
#include "support/TestFiles.h"

// POSIX leaves this declaration to the program; it hands the test's own environment to the spawned
// tool.
extern char** environ;

namespace {

using testing_support::AgentHarness;

// Returns as soon as the tool is started, so that it runs alongside the agent in this process. The
// caller collects it with waitForTool, or it stays behind as a zombie.
pid_t startTool(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    std::string program = VANEKEY_COMPANION_TOOL;
    argv.push_back(program.data());
    // posix_spawn takes pointers to writable text, so the arguments are copied here, and the
    // copies must live until the call is over.
    std::vector<std::string> copies = arguments;
    // By reference, since a loop copy would die after each turn and leave its pointer in argv
    // dangling.
    for (auto& argument : copies) argv.push_back(argument.data());
    // The argument array has to end with a null pointer; it carries no length.
    argv.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is discarded; the tool's error messages still reach the test's own
    // error stream.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

int waitForTool(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(CompanionTool, AssignmentsAndCapturesInTurnLoseNothing) {
    AgentHarness h;
    h.desktop.workspace().launch(sim::AppSpec{"com.apple.TextEdit", "TextEdit", {}, true});
    h.launchCompanion();
    h.desktop.accessibility().setTrusted(true);
    h.launchAgent();
    h.desktop.notifications().postFromOtherProcess("StartSetUpSwitchInputByLocation");
    h.desktop.runDue();
    const std::string home = h.desktop.home().string();

    constexpr int kRecords = 12;
    for (int i = 1; i <= kRecords; ++i) {
        auto pid = h.desktop.workspace().pidOf("com.apple.TextEdit");
        h.desktop.accessibility().setFocusedElement(
            *pid, h.desktop.accessibility().makeElement(
                      sim::ElementSpec{{{"AXIdentifier", platform::AttributeValue{"field-" + std::to_string(i)}}}}));
        // The companion assigns the previous record from its own process, then the agent
        // captures the next one. The two take turns: the platform promises no more than that
        // the last writer of a key wins, so writes of the list at the same moment could lose one.
        if (i > 1) {
            pid_t tool = startTool({"--home", home, "assign", std::to_string(i - 1), "input-" + std::to_string(i - 1)});
            ASSERT_EQ(waitForTool(tool), 0) << "assignment " << i - 1;
        }
        h.desktop.events().click(true);
        h.desktop.runFor(platform::seconds(0.2));
    }
    ASSERT_EQ(waitForTool(startTool({"--home", home, "assign", std::to_string(kRecords), "input-last"})), 0);

    store::PreferencesFile file(store::suiteFilePath(h.desktop.home(), QXSharedSettings::suiteName));
    const platform::Array* list = platform::arrayFor(*file.read().values, "arrOfLocationInfoPro");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), static_cast<std::size_t>(kRecords));
    for (int i = 1; i <= kRecords; ++i) {
        const platform::Dictionary* record = (*list)[static_cast<std::size_t>(i - 1)].asDictionary();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(platform::stringFor(*record, "AXIdentifier"), "field-" + std::to_string(i));
        EXPECT_EQ(platform::stringFor(*record, "InputID"), i == kRecords ? "input-last" : "input-" + std::to_string(i));
    }
    EXPECT_EQ(h.desktop.notifications().postedByAgent().size(), static_cast<std::size_t>(kRecords));
}

TEST(CompanionTool, SaysWhyAnAssignmentCannotBeMade) {
    sim::Desktop desktop;
    const std::string home = desktop.home().string();
    EXPECT_EQ(waitForTool(startTool({"--home", home, "assign", "1", "com.apple.keylayout.ABC"})), 1);
    EXPECT_EQ(waitForTool(startTool({"--home", home, "force-english", "com.apple.Notes", "on"})), 0);
    EXPECT_EQ(waitForTool(startTool({"--home", home, "browser-address", "maybe"})), 2);

    store::PreferencesFile file(store::suiteFilePath(desktop.home(), QXSharedSettings::suiteName));
    auto values = file.read().values;
    const platform::Dictionary* perApplication = platform::dictionaryFor(*values, "vaneKey");
    ASSERT_NE(perApplication, nullptr);
    const platform::Dictionary* notes = platform::dictionaryFor(*perApplication, "com.apple.Notes");
    ASSERT_NE(notes, nullptr);
    EXPECT_EQ(platform::booleanFor(*notes, "ForceEnglishSymbols"), true);
}

}  // namespace

namespace {

struct ToolRun {
    // Stays -1 when the tool could not be started, a value that no expected exit status equals.
    int status = -1;
    std::string output;
    std::string errors;
};

// VANEKEY_HOME is unset unless `environment` sets it.
ToolRun runTool(std::vector<std::string> arguments, const std::filesystem::path& scratch,
                std::vector<std::string> environment = {}) {
    arguments.insert(arguments.begin(), VANEKEY_COMPANION_TOOL);
    environment.emplace_back("VANEKEY_HOME=");
    testing_support::ChildProcess tool(arguments, scratch / "tool-errors.txt", environment);
    ToolRun run;
    if (!tool.started()) return run;
    tool.closeInput();
    tool.readToEnd();
    run.status = tool.wait();
    run.output = tool.output();
    run.errors = testing_support::readBytes(scratch / "tool-errors.txt");
    return run;
}

// Two captured records in the direct edition's list, written as the agent writes them.
void writeTwoRecords(const sim::Desktop& desktop) {
    store::PreferencesFile file(store::suiteFilePath(desktop.home(), QXSharedSettings::suiteName));
    platform::Array list;
    for (const char* identifier : {"First Text View", "Search"}) {
        platform::Dictionary record;
        record.insert_or_assign("BundleIdentifier", platform::Value("com.apple.TextEdit"));
        record.insert_or_assign("AXIdentifier", platform::Value(identifier));
        list.emplace_back(std::move(record));
    }
    ASSERT_EQ(file.merge({{"arrOfLocationInfoPro", platform::Value(std::move(list))}}), store::WriteResult::written);
}

TEST(CompanionTool, SaysWhatItDidAndWhatIsWrong) {
    sim::Desktop desktop;
    writeTwoRecords(desktop);
    const std::string home = desktop.home().string();
    const auto& scratch = desktop.home();

    // The options go before or after the command.
    auto run = runTool({"assign", "2", "com.apple.inputmethod.SCIM.ITABC", "--home", home}, scratch);
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.output,
              "record 2 of the direct edition's list (arrOfLocationInfoPro) now has input source "
              "com.apple.inputmethod.SCIM.ITABC: BundleIdentifier com.apple.TextEdit, AXIdentifier Search, InputID "
              "com.apple.inputmethod.SCIM.ITABC\n");

    run = runTool({"assign", "3", "com.apple.keylayout.ABC", "--home", home}, scratch);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.errors.find("no record at position 3 in the direct edition's list (arrOfLocationInfoPro); valid "
                              "positions are 1 to 2:\n#"),
              std::string::npos)
        << run.errors;
    EXPECT_NE(run.errors.find("First Text View"), std::string::npos) << "the list is shown: " << run.errors;

    run = runTool({"locations", "--list", "store", "--home", home}, scratch);
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.output,
              "the store edition's list (arrOfLocationInfoInAppPurchase):\n"
              "arrOfLocationInfoInAppPurchase holds no records\n"
              "the direct edition's list (arrOfLocationInfoPro) holds 2 (--list direct)\n"
              "application defaults (agentAppInputSources): none\n"
              "follow the keyboard focus (agentSwitchOnFocusChange): off\n");

    const auto before = testing_support::readBytes(store::suiteFilePath(desktop.home(), QXSharedSettings::suiteName));
    struct Refused {
        std::vector<std::string> arguments;
        std::string message;
    };
    const Refused refused[] = {
        {{"assign", "1", "", "--home", home}, "input source identifier must not be empty"},
        {{"force-english", "", "on", "--home", home}, "bundle identifier must not be empty"},
        {{"locations", "--home", home + "/missing"}, "the home folder " + home + "/missing (--home) does not exist"},
        {{"locations", "--home", home + "/file"}, home + "/file (--home) is not a folder"},
        {{"show", "--file", home + "/missing.plist"}, "the settings file " + home + "/missing.plist does not exist"},
        // Neither --home nor VANEKEY_HOME: the real home is not guessed.
        {{"locations"}, "which home? Give --home DIR, or export VANEKEY_HOME=DIR"},
        // Wrong words in the program's own voice, naming what was meant.
        {{"lcoations", "--home", home}, "unknown command \"lcoations\" (did you mean \"locations\"?); commands: "},
        {{"assign", "one", "X", "--home", home}, "POSITION: expected a whole number, got \"one\""},
        {{"--hmoe", home, "show"}, "unknown option --hmoe (did you mean --home?)"},
        {{"assign", "1", "X", "extra", "words", "--home", home}, "unexpected words: extra words"},
    };
    testing_support::writeBytes(scratch / "file", "x");
    for (const auto& c : refused) {
        run = runTool(c.arguments, scratch);
        EXPECT_EQ(run.status, 2) << c.message;
        EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
    }
    EXPECT_EQ(testing_support::readBytes(store::suiteFilePath(desktop.home(), QXSharedSettings::suiteName)), before)
        << "nothing refused was written";

    // The home the console exports; --home still names another.
    run = runTool({"locations"}, scratch, {"VANEKEY_HOME=" + home});
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_NE(run.output.find("First Text View"), std::string::npos) << run.output;
    run = runTool({"locations", "--home", home + "/missing"}, scratch, {"VANEKEY_HOME=" + home});
    EXPECT_EQ(run.status, 2) << run.output;
    run = runTool({"locations"}, scratch, {"VANEKEY_HOME=" + home + "/file"});
    EXPECT_NE(run.errors.find("(VANEKEY_HOME) is not a folder"), std::string::npos) << run.errors;

    // Every entry that decides a match is a column; an empty list names the one with records.
    run = runTool({"locations", "--home", home}, scratch);
    for (const char* column : {"AXHelp", "AXSubrole", "AXPlaceholderValue", "AXRoleDescription"}) {
        EXPECT_NE(run.output.find(column), std::string::npos) << column << " in " << run.output;
    }
    run = runTool({"assign", "1", "com.apple.keylayout.ABC", "--list", "store", "--home", home}, scratch);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.errors.find("it holds no records; the direct edition's list (arrOfLocationInfoPro) holds 2 (--list "
                              "direct)"),
              std::string::npos)
        << run.errors;
}

// The agent's own keys: written, removed, shown, and left alone when they hold another type.
TEST(CompanionTool, WritesAndShowsTheAgentsOwnKeys) {
    sim::Desktop desktop;
    const std::string home = desktop.home().string();
    const auto& scratch = desktop.home();
    const auto suite = store::suiteFilePath(desktop.home(), QXSharedSettings::suiteName);
    struct Step {
        std::vector<std::string> arguments;
        int status;
        std::string output;
    };
    const Step steps[] = {
        {{"default", "com.apple.Terminal", "com.apple.keylayout.ABC"},
         0,
         "com.apple.Terminal now selects com.apple.keylayout.ABC when it comes forward\n"},
        {{"default", "com.example.Chat", "com.apple.inputmethod.SCIM.ITABC"},
         0,
         "com.example.Chat now selects com.apple.inputmethod.SCIM.ITABC when it comes forward\n"},
        {{"follow-focus", "on"}, 0, "follow the keyboard focus on\n"},
        {{"locations"},
         0,
         "the direct edition's list (arrOfLocationInfoPro):\narrOfLocationInfoPro holds no records\n"
         "application defaults (agentAppInputSources):\n  com.apple.Terminal  com.apple.keylayout.ABC\n"
         "  com.example.Chat  com.apple.inputmethod.SCIM.ITABC\n"
         "follow the keyboard focus (agentSwitchOnFocusChange): on\n"},
        {{"default", "com.apple.Terminal", "none"}, 0, "no default input source for com.apple.Terminal\n"},
        // Removing what is not there is done, and writes nothing.
        {{"default", "com.apple.Terminal", "none"}, 0, "no default input source for com.apple.Terminal\n"},
        {{"follow-focus", "off"}, 0, "follow the keyboard focus off\n"},
    };
    for (const Step& step : steps) {
        std::vector<std::string> arguments = step.arguments;
        arguments.insert(arguments.end(), {"--home", home});
        auto run = runTool(arguments, scratch);
        EXPECT_EQ(run.status, step.status) << step.arguments.front() << ": " << run.errors;
        EXPECT_EQ(run.output, step.output) << step.arguments.front();
    }
    store::PreferencesFile file(suite);
    auto content = file.read();
    const platform::Dictionary* defaults = platform::dictionaryFor(*content.values, "agentAppInputSources");
    ASSERT_TRUE(defaults);
    EXPECT_EQ(*defaults,
              (platform::Dictionary{{"com.example.Chat", platform::Value("com.apple.inputmethod.SCIM.ITABC")}}));
    EXPECT_EQ(platform::booleanFor(*content.values, "agentSwitchOnFocusChange"), false);

    // A value of another type is not replaced, and is shown as ignored; wrong words change nothing.
    ASSERT_EQ(file.merge(store::KeyChanges{{"agentAppInputSources", platform::Value("ABC")},
                                           {"agentSwitchOnFocusChange", platform::Value(std::int64_t{1})}}),
              store::WriteResult::written);
    const auto before = testing_support::readBytes(suite);
    auto run = runTool({"default", "com.apple.Terminal", "com.apple.keylayout.ABC", "--home", home}, scratch);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.errors.find("the key does not hold a dictionary: agentAppInputSources is left as it is"),
              std::string::npos)
        << run.errors;
    for (const std::vector<std::string>& wrong : {std::vector<std::string>{"default", "com.apple.Terminal"},
                                                  {"default", "", "com.apple.keylayout.ABC"},
                                                  {"follow-focus", "yes"}}) {
        std::vector<std::string> arguments = wrong;
        arguments.insert(arguments.end(), {"--home", home});
        EXPECT_EQ(runTool(arguments, scratch).status, 2) << wrong.front();
    }
    EXPECT_EQ(testing_support::readBytes(suite), before);
    run = runTool({"locations", "--home", home}, scratch);
    EXPECT_NE(run.output.find("application defaults (agentAppInputSources): not a dictionary, ignored: \"ABC\"\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(
        run.output.find("follow the keyboard focus (agentSwitchOnFocusChange): off (not a Boolean, ignored: 1)\n"),
        std::string::npos)
        << run.output;
}

// The stand-in waits for a lock that another writer holds for a while, as the companion does,
// instead of giving up at once.
TEST(CompanionTool, WaitsForALockHeldForAWhile) {
    sim::Desktop desktop;
    store::PreferencesFile file(store::suiteFilePath(desktop.home(), QXSharedSettings::suiteName));
    ASSERT_EQ(file.merge({{"SwitchTimes", platform::Value(1)}}), store::WriteResult::written);
    std::filesystem::path lockPath = file.path();
    lockPath += ".lock";
    const int held = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // Another writer's long rewrite: the lock goes free while the stand-in waits for it.
    std::thread release([held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::close(held);
    });
    auto run = runTool({"--home", desktop.home().string(), "browser-address", "on"}, desktop.home());
    release.join();
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(platform::booleanFor(*file.read().values, "enableForceEnglishBrowserAddress"), true);
}

TEST(CompanionTool, ShowsTheSuiteAsAPropertyListThatReadsBackTheSame) {
    sim::Desktop desktop;
    store::PreferencesFile file(store::suiteFilePath(desktop.home(), QXSharedSettings::suiteName));
    platform::Dictionary nested;
    nested.insert_or_assign("ForceEnglishSymbols", platform::Value(true));
    platform::Dictionary perApplication;
    perApplication.insert_or_assign("com.apple.Notes", platform::Value(std::move(nested)));
    ASSERT_EQ(file.merge({{"vaneKey", platform::Value(std::move(perApplication))},
                          {"SwitchTimes", platform::Value(std::int64_t{41})},
                          {"Note", platform::Value("a \"quoted\" <text> & 你好")},
                          {"Ratio", platform::Value(0.25)},
                          {"Largest", platform::Value(std::numeric_limits<std::uint64_t>::max())},
                          {"Half", platform::Value(std::uint64_t{1} << 63)},
                          {"Lowest", platform::Value(std::numeric_limits<std::int64_t>::min())},
                          {"arrOfLocationInfoPro", platform::Value(platform::Array{})}}),
              store::WriteResult::written);
    auto run = runTool({"show", "--home", desktop.home().string()}, desktop.home());
    ASSERT_EQ(run.status, 0) << run.errors;
    // Integers beyond the signed range print as the numbers they are.
    for (const char* number : {"<integer>18446744073709551615</integer>", "<integer>9223372036854775808</integer>",
                               "<integer>-9223372036854775808</integer>"}) {
        EXPECT_NE(run.output.find(number), std::string::npos) << number << " in\n" << run.output;
    }
    store::FileFormat format = store::FileFormat::binary;
    auto shown = store::parsePropertyList(run.output, &format);
    ASSERT_TRUE(shown) << run.output;
    EXPECT_EQ(format, store::FileFormat::xml);
    EXPECT_EQ(*shown, platform::Value(file.read().values));
}

}  // namespace

// The companion stand-in program and a running agent writing the same settings file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "Sim/PreferencesFile.h"
#include "Sim/SimAccessibility.h"
#include "Sim/SimEvents.h"
#include "Sim/SimNotifications.h"
#include "VanekeyAgent/QXSharedSettings.h"
#include "support/AgentHarness.h"

extern char** environ;

namespace {

using testing_support::AgentHarness;

pid_t startTool(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    std::string program = VANEKEY_COMPANION_TOOL;
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (auto& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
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

TEST(CompanionTool, AssignmentsAndCapturesInterleavedLoseNothing) {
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
        // The companion assigns the previous record from its own process while the agent
        // captures the next one.
        pid_t tool =
            i > 1 ? startTool({"--home", home, "assign", std::to_string(i - 1), "input-" + std::to_string(i - 1)}) : 0;
        h.desktop.events().click(true);
        h.desktop.runFor(platform::seconds(0.2));
        if (tool != 0) {
            ASSERT_EQ(waitForTool(tool), 0) << "assignment " << i - 1;
        }
    }
    ASSERT_EQ(waitForTool(startTool({"--home", home, "assign", std::to_string(kRecords), "input-last"})), 0);

    sim::PreferencesFile file(sim::suiteFilePath(h.desktop.home(), QXSharedSettings::suiteName));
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

    sim::PreferencesFile file(sim::suiteFilePath(desktop.home(), QXSharedSettings::suiteName));
    auto values = file.read().values;
    const platform::Dictionary* perApplication = platform::dictionaryFor(*values, "vaneKey");
    ASSERT_NE(perApplication, nullptr);
    const platform::Dictionary* notes = platform::dictionaryFor(*perApplication, "com.apple.Notes");
    ASSERT_NE(notes, nullptr);
    EXPECT_EQ(platform::booleanFor(*notes, "ForceEnglishSymbols"), true);
}

}  // namespace

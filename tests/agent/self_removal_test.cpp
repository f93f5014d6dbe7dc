// Removing the installed agent with administrator rights on the companion's request.
#include <gtest/gtest.h>

#include "Sim/SimAppleScripts.h"
#include "Sim/SimNotifications.h"
#include "VanekeyAgent/QXPrivilegedTool.h"
#include "support/AgentHarness.h"

namespace {

using sim::AdministratorAnswer;
using sim::EffectKind;
using testing_support::AgentHarness;

// The path contains a blank, so without the single quotes the shell would see two paths. The
// script source then wraps the same command in a string literal and asks for administrator rights.
TEST(RemovalScript, TheFixedPathGivesExactlyTheKnownCommandAndScript) {
    const std::string path = "/Library/Application Support/Tarnwick/Vanekey/VanekeyAgent.app";
    EXPECT_EQ(QXPrivilegedTool::removalCommand(path),
              "rm -rf '/Library/Application Support/Tarnwick/Vanekey/VanekeyAgent.app'");
    EXPECT_EQ(QXPrivilegedTool::removalScriptSource(path),
              "do shell script \"rm -rf '/Library/Application Support/Tarnwick/Vanekey/VanekeyAgent.app'\" "
              "with administrator privileges");
}

// Two layers of escaping are applied in order. For the shell, the apostrophe in it's closes the
// quoted word, follows as \' and opens the word again, giving '\''. For the script literal, each
// backslash is then doubled and each double quote gets a backslash, so '\'' becomes '\\''.
TEST(RemovalScript, QuotesBackslashesAndDoubleQuotesCannotChangeTheCommand) {
    const std::string path = "/tmp/it's \\ \"here\"";
    // The shell sees one single-quoted word; the script literal escapes \ and ".
    EXPECT_EQ(QXPrivilegedTool::removalCommand(path), "rm -rf '/tmp/it'\\''s \\ \"here\"'");
    EXPECT_EQ(QXPrivilegedTool::removalScriptSource(path),
              "do shell script \"rm -rf '/tmp/it'\\\\''s \\\\ \\\"here\\\"'\" with administrator privileges");
}

struct RemovalCase {
    const char* description;
    AdministratorAnswer answer;
    bool scriptCanBeMade;
    bool removed;
    // The beginning of the one line expected on standard output; without a value, nothing may be
    // printed.
    std::optional<std::string> printed;
};

class Removal : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(Removal, ReportsTheOutcomeAndQuitsOnlyAfterSuccess) {
    const auto& c = GetParam();
    AgentHarness h;
    h.launchCompanion();
    h.launchAgent();
    h.desktop.appleScripts().setAdministratorAnswer(c.answer);
    // The answer arrives after three simulated seconds. The test runs the desktop for four, so the
    // outcome falls within that time.
    h.desktop.appleScripts().setPromptDuration(platform::seconds(3));
    if (!c.scriptCanBeMade) h.desktop.appleScripts().failNextScriptCreation();

    platform::Time requested = h.desktop.now();
    // Any sender: the request carries an object the agent does not look at.
    h.desktop.notifications().postFromOtherProcess("UninstallVanekeyAgent", "someone");
    h.desktop.runFor(platform::seconds(4));

    // The agent may quit only when it has really been removed. After a refusal, a failure or a
    // script that could not be made, it keeps running.
    EXPECT_EQ(h.desktop.hasAgentTerminated(), c.removed);
    EXPECT_EQ(h.desktop.effects().count(EffectKind::notificationPosted, "UninstallVanekeyAgentDidRemove"),
              c.removed ? 1u : 0u);
    auto printed = h.desktop.effects().ofKind(EffectKind::standardOutput);
    if (c.printed) {
        ASSERT_EQ(printed.size(), 1u);
        // rfind with position 0 matches only at the start of the text, so this compares a prefix
        // and leaves the rest of the error details open.
        EXPECT_EQ(printed[0].subject.rfind(*c.printed, 0), 0u) << printed[0].subject;
    } else {
        EXPECT_TRUE(printed.empty());
    }
    if (c.removed) {
        // Posted before the terminate request, and the script ran after the prompt.
        const auto& all = h.desktop.effects().all();
        auto posted = std::find_if(all.begin(), all.end(),
                                   [](const auto& e) { return e.kind == EffectKind::notificationPosted; });
        auto ended =
            std::find_if(all.begin(), all.end(), [](const auto& e) { return e.kind == EffectKind::terminated; });
        ASSERT_NE(posted, all.end());
        ASSERT_NE(ended, all.end());
        // The positions in the list of effects give the order even when two effects carry the same
        // time. If the agent ended first, the notification could no longer be sent.
        EXPECT_LT(posted - all.begin(), ended - all.begin());
        // Exactly the length of the prompt: the agent does not quit while the question is open and
        // adds no delay after the answer.
        EXPECT_EQ(ended->time - requested, platform::seconds(3));
    }
}

// In the last case the administrator would approve, but no script exists to ask with, so nothing
// is removed and nothing is printed.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, Removal,
    ::testing::Values(RemovalCase{"approved", AdministratorAnswer::approve, true, true, std::nullopt},
                      RemovalCase{"declined", AdministratorAnswer::decline, true, false,
                                  "❌ 删除失败：{\"NSAppleScriptErrorMessage\": \"User canceled.\""},
                      RemovalCase{"failed", AdministratorAnswer::fail, true, false, "❌ 删除失败："},
                      RemovalCase{"no script", AdministratorAnswer::approve, false, false, std::nullopt}),
    [](const auto& info) {
        // GoogleTest allows no blanks in parameter names, so "no script" becomes "no_script".
        std::string name = info.param.description;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

// Both requests are posted before the desktop runs, so neither has finished when the other
// arrives. They are not merged: two scripts run and two failures are printed. Declining keeps the
// agent alive, so both outcomes can be counted.
TEST(Removal, TwoRequestsStartTwoIndependentRemovals) {
    AgentHarness h;
    h.launchCompanion();
    h.launchAgent();
    h.desktop.appleScripts().setAdministratorAnswer(AdministratorAnswer::decline);
    h.desktop.notifications().postFromOtherProcess("UninstallVanekeyAgent");
    h.desktop.notifications().postFromOtherProcess("UninstallVanekeyAgent");
    h.desktop.runFor(platform::seconds(1));
    EXPECT_EQ(h.desktop.effects().count(EffectKind::scriptRun), 2u);
    EXPECT_EQ(h.desktop.effects().count(EffectKind::standardOutput), 2u);
    EXPECT_TRUE(h.desktop.isAgentRunning());
}

}  // namespace

// The agent's own settings: a default input source per application when it comes forward,
// a move of the keyboard focus checked as a click is, and every selection read back.
#include <gtest/gtest.h>

#include <string>

#include "support/ScenarioRun.h"

namespace {

// Notes and TextEdit run, TextEdit in front with its text area recorded for Pinyin (record 1);
// ABC is current and the agent is trusted and armed.
const std::string kSetUp =
    "app launch com.apple.TextEdit --name TextEdit --front\n"
    "app launch com.apple.Notes --name Notes\n"
    "companion launch\n"
    "accessibility grant\n"
    "input install com.apple.keylayout.ABC --name ABC\n"
    "input install com.apple.inputmethod.SCIM.ITABC --name Pinyin\n"
    "input install com.apple.keylayout.German --name German\n"
    "input select com.apple.keylayout.ABC\n"
    "agent launch\n"
    "expect tap armed --within 1s\n"
    "companion set arrOfLocationInfoPro --plist '<array><dict><key>BundleIdentifier</key>"
    "<string>com.apple.TextEdit</string><key>AXIdentifier</key><string>body</string><key>AXHelp</key>"
    "<string></string><key>InputID</key><string>com.apple.inputmethod.SCIM.ITABC</string></dict></array>'\n"
    "focus com.apple.TextEdit --attr AXIdentifier=title\n"
    "wait 1s\n";
const std::string kIntoTheRecordedPlace = "focus com.apple.TextEdit --attr AXIdentifier=body\n";

struct Case {
    const char* name;
    std::string steps;
};

void runCases(const Case* begin, const Case* end) {
    for (const Case* c = begin; c != end; ++c) {
        auto outcome = testing_support::runScenario(kSetUp + c->steps);
        EXPECT_EQ(outcome.status, 0) << c->name << "\n" << outcome.errors << outcome.transcript;
    }
}

TEST(ApplicationDefaults, AnApplicationComingForwardGetsItsDefaultCountedAsASwitch) {
    const Case cases[] = {
        {"a default",
         "companion default com.apple.Notes com.apple.keylayout.German\napp front com.apple.Notes\n"
         "expect input com.apple.keylayout.German\nexpect setting SwitchTimes --int 1 --within 1s\n"},
        // Launched to the front is coming forward too; one already in front does not come again.
        {"launched in front",
         "companion default com.example.Chat com.apple.keylayout.German\n"
         "app launch com.example.Chat --front\nexpect input com.apple.keylayout.German\n"
         "input select com.apple.keylayout.ABC\napp front com.example.Chat\nwait 1s\n"
         "expect input com.apple.keylayout.ABC\n"},
        {"another application's default",
         "companion default com.apple.Notes com.apple.keylayout.German\napp front com.apple.Notes\n"
         "app front com.apple.TextEdit\nwait 1s\nexpect input com.apple.keylayout.German\n"
         "expect selected com.apple.keylayout.German --count 1\n"},
        {"removed again",
         "companion default com.apple.Notes com.apple.keylayout.German\n"
         "companion default com.apple.Notes none\napp front com.apple.Notes\nwait 1s\n"
         "expect input com.apple.keylayout.ABC\nexpect setting SwitchTimes --absent\n"},
        // A recorded place still decides on a click, after the default.
        {"a click after",
         "companion default com.apple.TextEdit com.apple.keylayout.German\napp front com.apple.Notes\n"
         "app front com.apple.TextEdit\nexpect input com.apple.keylayout.German\n" +
             kIntoTheRecordedPlace + "click\nwait 0.1s\nexpect input com.apple.inputmethod.SCIM.ITABC\n"},
        // Without the companion the agent switches nothing, as for a click.
        {"no companion",
         "companion default com.apple.Notes com.apple.keylayout.German\ncompanion quit\n"
         "app front com.apple.Notes\nwait 1s\nexpect input com.apple.keylayout.ABC\n"},
    };
    runCases(std::begin(cases), std::end(cases));
}

TEST(ApplicationDefaults, AValueOfAnotherTypeReadsAsNoDefault) {
    const Case cases[] = {
        {"not a dictionary", "companion set agentAppInputSources --string com.apple.keylayout.German\n"},
        {"an entry that is no text",
         "companion set agentAppInputSources --plist "
         "'<dict><key>com.apple.Notes</key><integer>1</integer></dict>'\n"},
        {"an empty text",
         "companion set agentAppInputSources --plist "
         "'<dict><key>com.apple.Notes</key><string></string></dict>'\n"},
        {"an identifier no source has", "companion default com.apple.Notes com.example.Missing\n"},
    };
    for (const Case& c : cases) {
        auto outcome = testing_support::runScenario(kSetUp + c.steps +
                                                    "app front com.apple.Notes\nwait 1s\n"
                                                    "expect input com.apple.keylayout.ABC\n"
                                                    "expect selected com.apple.keylayout.German --count 0\n"
                                                    "expect log --matching '.*did not take effect.*' --count 0\n");
        EXPECT_EQ(outcome.status, 0) << c.name << "\n" << outcome.errors << outcome.transcript;
    }
}

TEST(FocusFollowing, AFocusMoveIntoARecordedPlaceSelectsItsSourceAtOnceOnlyWhenOn) {
    const Case cases[] = {
        {"on", "companion follow-focus on\n" + kIntoTheRecordedPlace +
                   "expect input com.apple.inputmethod.SCIM.ITABC\nexpect setting SwitchTimes --int 1 --within 1s\n"},
        // Absent, off or not a Boolean: only clicks decide, and a focus move reads no element (the
        // one call a second is the permission watch's trust query).
        {"absent", "expect ax-calls 1\n" + kIntoTheRecordedPlace +
                       "wait 1s\nexpect input com.apple.keylayout.ABC\nexpect ax-calls 1\n"},
        {"off",
         "companion follow-focus off\n" + kIntoTheRecordedPlace + "wait 1s\nexpect input com.apple.keylayout.ABC\n"},
        {"a number", "companion set agentSwitchOnFocusChange --int 1\n" + kIntoTheRecordedPlace +
                         "wait 1s\nexpect input com.apple.keylayout.ABC\n"},
        {"a text", "companion set agentSwitchOnFocusChange --string YES\n" + kIntoTheRecordedPlace +
                       "wait 1s\nexpect input com.apple.keylayout.ABC\n"},
        // The focus of an application behind is not the keyboard's.
        {"behind", "companion follow-focus on\napp front com.apple.Notes\n" + kIntoTheRecordedPlace +
                       "wait 1s\nexpect input com.apple.keylayout.ABC\n"},
        // A click that moves the focus is checked once, by the click's own check.
        {"a click", "companion follow-focus on\n" + kIntoTheRecordedPlace +
                        "input select com.apple.keylayout.ABC\nfocus com.apple.TextEdit --attr AXIdentifier=title\n"
                        "click\n" +
                        kIntoTheRecordedPlace +
                        "wait 1s\nexpect selected com.apple.inputmethod.SCIM.ITABC --count 2\n"
                        "expect setting SwitchTimes --int 2 --within 1s\n"},
    };
    runCases(std::begin(cases), std::end(cases));
}

TEST(FocusFollowing, ARecordedPlaceDecidesOverTheDefaultOfTheApplicationComingForward) {
    const Case cases[] = {
        {"on",
         "companion follow-focus on\ncompanion default com.apple.TextEdit com.apple.keylayout.German\n"
         "app front com.apple.Notes\n" +
             kIntoTheRecordedPlace +
             "app front com.apple.TextEdit\nexpect input com.apple.inputmethod.SCIM.ITABC\n"
             "expect order 'selected com.apple.keylayout.German' 'selected com.apple.inputmethod.SCIM.ITABC'\n"},
        {"off", "companion default com.apple.TextEdit com.apple.keylayout.German\napp front com.apple.Notes\n" +
                    kIntoTheRecordedPlace +
                    "app front com.apple.TextEdit\nwait 1s\nexpect input com.apple.keylayout.German\n"},
    };
    runCases(std::begin(cases), std::end(cases));
}

TEST(SelectionReadBack, ASelectionThatDoesNotTakeIsTriedOnceMoreThenReportedOnce) {
    const std::string line = "'input source did not take effect: com.apple.keylayout.German'";
    const Case cases[] = {
        {"taken",
         "companion default com.apple.Notes com.apple.keylayout.German\napp front com.apple.Notes\nwait 1s\n"
         "expect selected com.apple.keylayout.German --count 1\nexpect log --matching '.*did not take effect.*' "
         "--count 0\n"},
        {"stuck",
         "input stuck on\ncompanion default com.apple.Notes com.apple.keylayout.German\n"
         "app front com.apple.Notes\nwait 49ms\nexpect selected com.apple.keylayout.German --count 1\n"
         "wait 1ms\nexpect selected com.apple.keylayout.German --count 2\nexpect log " +
             line +
             " --count 1\nwait 1s\nexpect selected com.apple.keylayout.German --count 2\n"
             "expect input com.apple.keylayout.ABC\nexpect setting SwitchTimes --int 1 --within 1s\n"},
        // The second try takes: nothing is said.
        {"taken the second time",
         "input stuck on\ncompanion default com.apple.Notes com.apple.keylayout.German\n"
         "app front com.apple.Notes\nwait 20ms\ninput stuck off\nwait 1s\n"
         "expect input com.apple.keylayout.German\n"
         "expect selected com.apple.keylayout.German --count 2\n"
         "expect log --matching '.*did not take effect.*' --count 0\n"},
        // A later selection makes the retry moot: the user's source has moved on.
        {"superseded",
         "input stuck on\ncompanion default com.apple.Notes com.apple.keylayout.German\n"
         "companion default com.apple.TextEdit com.apple.keylayout.ABC\n"
         "app front com.apple.Notes\nwait 20ms\napp front com.apple.TextEdit\nwait 1s\n"
         "expect selected com.apple.keylayout.German --count 1\n"
         "expect selected com.apple.keylayout.ABC --count 1\n"
         "expect log --matching '.*did not take effect.*' --count 0\n"},
        // A source the platform refuses to select (a parent input method) is no different.
        {"refused",
         "input install com.example.Parent --not-selectable\n"
         "companion default com.apple.Notes com.example.Parent\napp front com.apple.Notes\nwait 1s\n"
         "expect log 'input source did not take effect: com.example.Parent' --count 1\n"
         "expect input com.apple.keylayout.ABC\n"},
        // A forced key held down is read back as well; its release's restore ends the matter.
        {"a forced key",
         "companion force-english com.apple.TextEdit on\ninput select com.apple.inputmethod.SCIM.ITABC\n"
         "input stuck on\nkey down ,\nwait 0.1s\nexpect log 'input source did not take effect: "
         "com.apple.keylayout.ABC' --count 1\nkey up ,\nwait 1s\n"
         "expect log --matching '.*did not take effect.*' --count 1\n"
         "expect input com.apple.inputmethod.SCIM.ITABC\n"},
    };
    runCases(std::begin(cases), std::end(cases));
}

}  // namespace

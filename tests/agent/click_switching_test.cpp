// Click-triggered switching: a left click is checked a tenth of a second later against the
// location list in use, and a match selects and counts its input source.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Sim/Effects.h"
#include "Sim/SimAccessibility.h"
#include "Sim/SimEvents.h"
#include "Sim/SimInputSources.h"
#include "Sim/SimUserDefaults.h"
#include "Sim/SimWorkspace.h"
#include "Store/PreferencesFile.h"
#include "VanekeyAgent/LocationInfo.h"
#include "VanekeyAgent/QXInputMonitor.h"
#include "VanekeyAgent/QXSharedSettings.h"
#include "support/AgentHarness.h"

namespace {

using platform::Array;
using platform::Dictionary;
using platform::seconds;
using platform::Value;
using sim::EffectKind;
using testing_support::AgentHarness;

// The fixture makes this source current, so a change to Pinyin shows that a check selected
// something.
constexpr const char* kABC = "com.apple.keylayout.ABC";
constexpr const char* kPinyin = "com.apple.inputmethod.SCIM.ITABC";
// Each edition keeps its list under its own key, and the companion that is running decides which
// key the check reads.
constexpr const char* kDirectListKey = "arrOfLocationInfoPro";
constexpr const char* kStoreListKey = "arrOfLocationInfoInAppPurchase";
// Tests advance the simulated clock by exactly this much, so a check that ran any later would fail
// them.
constexpr platform::Duration kCheckDelay = seconds(0.1);

// One spec builds both the focused element and the record, so they agree in every attribute that
// recordFor copies. A record made from bodySpec differs in identifier, role and title, and does
// not match.
sim::ElementSpec searchFieldSpec() {
    return sim::ElementSpec{{{"AXIdentifier", {std::string("searchField")}},
                             {"AXRole", {std::string("AXTextField")}},
                             {"AXTitle", {std::string("Find")}}}};
}

sim::ElementSpec bodySpec() {
    return sim::ElementSpec{{{"AXIdentifier", {std::string("bodyText")}}, {"AXRole", {std::string("AXTextArea")}}}};
}

// A record as capture stores it for an element of the given application, then assigned.
Value recordFor(std::string bundleIdentifier, const sim::ElementSpec& element, std::optional<Value> inputID) {
    LocationInfo info;
    info.bundleIdentifier = std::move(bundleIdentifier);
    info.name = "App";
    // An attribute that is absent, or is not a string, becomes the empty string: bodySpec has no
    // AXTitle, so its record's title is empty.
    auto text = [&](const char* attribute) -> std::string {
        auto found = element.attributes.find(attribute);
        if (found == element.attributes.end() || !found->second.asString()) return {};
        return *found->second.asString();
    };
    info.axIdentifier = text("AXIdentifier");
    info.axHelp = text("AXHelp");
    info.axRole = text("AXRole");
    info.axRoleDescription = text("AXRoleDescription");
    info.axSubrole = text("AXSubrole");
    info.axTitle = text("AXTitle");
    info.axPlaceholderValue = text("AXPlaceholderValue");
    info.axDescription = text("AXDescription");
    Dictionary record = info.toRecord();
    // Without an input source the record stays as toRecord made it, which stands for a location
    // captured but not yet assigned.
    if (inputID) record.insert_or_assign("InputID", *inputID);
    return Value(std::move(record));
}

// The direct edition runs; TextEdit is frontmost with its search field focused; the list in
// use names that field with Pinyin, while ABC is current. A plain object, so that a table can
// make a fresh desktop per case.
struct ClickWorld {
    AgentHarness h;
    store::PreferencesFile companionFile{store::suiteFilePath(h.desktop.home(), QXSharedSettings::suiteName)};
    platform::ProcessId companion = 0;
    platform::ProcessId textEdit = 0;
    platform::ElementRef searchField;

    // The list is written before the agent launches, and TextEdit comes to the front last, so each
    // test starts with one click missing before a switch to Pinyin.
    ClickWorld() {
        auto& sources = h.desktop.inputSources();
        sources.install({kABC, "ABC"});
        sources.install({kPinyin, "Pinyin - Simplified"});
        // Installed but not enabled, for the test in which a selection finds nothing.
        sources.install({"com.apple.keylayout.Dvorak", "Dvorak", false});
        // EXPECT rather than ASSERT, because a failed ASSERT returns from its function and a
        // constructor cannot do that.
        EXPECT_TRUE(sources.makeCurrent(kABC));
        h.desktop.accessibility().setTrusted(true);
        companion = h.launchCompanion();
        textEdit = h.desktop.workspace().launch(sim::AppSpec{"com.apple.TextEdit", "TextEdit", {}, false});
        searchField = h.desktop.accessibility().makeElement(searchFieldSpec());
        h.desktop.accessibility().setFocusedElement(textEdit, searchField);
        writeList(kDirectListKey, Array{recordFor("com.apple.TextEdit", searchFieldSpec(), Value(kPinyin))});
        h.launchAgent();
        h.desktop.workspace().activate(textEdit);
    }

    // As the companion writes the suite: a value to store, or nothing to remove the key.
    void write(const std::string& key, std::optional<Value> value) {
        EXPECT_EQ(companionFile.merge(store::KeyChanges{{key, std::move(value)}}), store::WriteResult::written) << key;
    }
    void writeList(const std::string& key, Array list) { write(key, Value(std::move(list))); }

    void click() { h.desktop.events().click(false); }
    // A click and the tenth of a second its check waits.
    void clickAndWait() {
        click();
        h.desktop.runFor(kCheckDelay);
    }

    // Reads the log of effects rather than the current source, so selecting a source that is
    // already current still shows, and the order of selections is kept.
    std::vector<std::string> selections() const {
        std::vector<std::string> selected;
        for (const auto& effect : h.desktop.effects().ofKind(EffectKind::inputSourceSelected)) {
            selected.push_back(effect.subject);
        }
        return selected;
    }
    // As the companion reads it from the file, once the pending count is written out.
    std::optional<std::int64_t> switchTimes() {
        // The agent's count may still be pending in its defaults; without the flush the file would
        // show an older value.
        h.desktop.userDefaults().flushAll();
        auto content = companionFile.read();
        if (!content.values) return std::nullopt;
        // An absent key gives nullopt, not 0, so tests can tell a count that was never written
        // from a number.
        return platform::integerFor(*content.values, "SwitchTimes");
    }
};

// Protected inheritance lets the test bodies use the world's members directly, while the table
// tests build plain ClickWorld objects themselves.
class ClickSwitching : public ::testing::Test, protected ClickWorld {};

TEST_F(ClickSwitching, AClickIntoARecordedLocationSelectsAndCountsATenthOfASecondLater) {
    const platform::Time clicked = h.desktop.now();
    click();
    // Stops one tick short of the delay. The single tick run below then pins the check to its
    // exact instant, neither earlier nor later.
    h.desktop.runFor(kCheckDelay - platform::Duration(1));
    EXPECT_TRUE(selections().empty()) << "not before the tenth of a second";
    EXPECT_EQ(switchTimes(), std::nullopt);

    h.desktop.runFor(platform::Duration(1));
    EXPECT_EQ(selections(), std::vector<std::string>{kPinyin});
    const auto selected = h.desktop.effects().ofKind(EffectKind::inputSourceSelected);
    // The effect carries its own time, so this measures the delay itself and not just how far the
    // clock was run.
    EXPECT_EQ(selected.at(0).time - clicked, kCheckDelay);
    EXPECT_EQ(h.desktop.inputSources().currentIdentifier(), kPinyin);
    EXPECT_EQ(switchTimes(), 1);
}

TEST_F(ClickSwitching, EveryClickSelectsAndCountsAgainAlsoWhenTheSourceIsCurrent) {
    clickAndWait();
    clickAndWait();
    // Pinyin is already current at the second click, yet that click is logged and counted like the
    // first.
    EXPECT_EQ(selections(), (std::vector<std::string>{kPinyin, kPinyin}));
    EXPECT_EQ(switchTimes(), 2);
}

// With clicks at 0 and 0.04 s, the checks fall due at 0.10 and 0.14 s. The clock stops at both
// instants, so a second click that replaced or postponed the first check would fail the first
// expectation.
TEST_F(ClickSwitching, TwoClicksWithinATenthOfASecondGiveTwoChecks) {
    click();
    h.desktop.runFor(seconds(0.04));
    click();
    h.desktop.runFor(seconds(0.06));
    EXPECT_EQ(selections().size(), 1u);
    h.desktop.runFor(seconds(0.04));
    EXPECT_EQ(selections().size(), 2u);
    EXPECT_EQ(switchTimes(), 2);
}

TEST_F(ClickSwitching, APressAloneIsEnoughAndAReleaseAloneIsNot) {
    h.desktop.events().leftMouseUp();
    // Waits the full delay, so that a check wrongly started by the release would have run before
    // the press is sent.
    h.desktop.runFor(kCheckDelay);
    EXPECT_TRUE(selections().empty());
    h.desktop.events().leftMouseDown();
    h.desktop.runFor(kCheckDelay);
    EXPECT_EQ(selections(), std::vector<std::string>{kPinyin});
}

TEST_F(ClickSwitching, TheCheckReadsTheFrontmostApplicationAndFocusWhenItRuns) {
    h.desktop.workspace().launch(sim::AppSpec{"com.apple.Notes", "Notes", {}, true});
    auto body = h.desktop.accessibility().makeElement(bodySpec());
    h.desktop.accessibility().setFocusedElement(textEdit, body);
    // The click comes at 0 s, the switch to TextEdit at 0.05 s and the check at 0.10 s. A check
    // that kept the application from the click would find Notes, and one that kept TextEdit's old
    // focus would match the body record; neither gives Pinyin.
    writeList(kDirectListKey, Array{recordFor("com.apple.TextEdit", searchFieldSpec(), Value(kPinyin)),
                                    recordFor("com.apple.TextEdit", bodySpec(), Value("com.apple.keylayout.Dvorak"))});

    click();  // into Notes, which has no location
    h.desktop.runFor(seconds(0.05));
    h.desktop.workspace().activate(textEdit);
    h.desktop.accessibility().setFocusedElement(textEdit, searchField);
    h.desktop.runFor(seconds(0.05));
    EXPECT_EQ(selections(), std::vector<std::string>{kPinyin});
}

TEST_F(ClickSwitching, AListTheCompanionChangesAfterTheClickIsSeenByTheCheck) {
    click();
    h.desktop.runFor(seconds(0.05));
    // Lands halfway between click and check. The fixture's list would give Pinyin, so ABC proves
    // that the list is read when the check runs.
    writeList(kDirectListKey, Array{recordFor("com.apple.TextEdit", searchFieldSpec(), Value(kABC))});
    h.desktop.runFor(seconds(0.05));
    EXPECT_EQ(selections(), std::vector<std::string>{kABC});
}

// Three clicks give two selections. The first uses the fixture's list; the second passes over the
// Notes record for its application and the body record for its element, and takes ABC from the
// third; the last finds no record for TextEdit.
TEST_F(ClickSwitching, EachClickSeesTheListAsItStandsThen) {
    clickAndWait();
    // Now an earlier record of Notes, and the field's record with another source after one of
    // TextEdit that does not match; then the list without TextEdit at all.
    writeList(kDirectListKey, Array{recordFor("com.apple.Notes", searchFieldSpec(), Value(kPinyin)),
                                    recordFor("com.apple.TextEdit", bodySpec(), Value(kPinyin)),
                                    recordFor("com.apple.TextEdit", searchFieldSpec(), Value(kABC))});
    clickAndWait();
    writeList(kDirectListKey, Array{recordFor("com.apple.Notes", searchFieldSpec(), Value(kPinyin))});
    clickAndWait();
    EXPECT_EQ(selections(), (std::vector<std::string>{kPinyin, kABC}));
}

TEST(ClickSwitchingStops, NothingIsSelectedOrCountedWhenTheCheckStops) {
    struct Case {
        const char* name;
        std::function<void(ClickWorld&)> arrange;
        bool selects;
    };
    // Each case changes the working fixture in one respect. The control shows that the untouched
    // fixture does select, so an empty result elsewhere comes from the arrangement.
    const Case cases[] = {
        {"the fixture as it is (control)", [](ClickWorld&) {}, true},
        {"the companion is not running", [](ClickWorld& t) { t.h.desktop.workspace().quit(t.companion); }, false},
        {"the suite does not open",
         [](ClickWorld& t) { t.h.desktop.userDefaults().setSuiteOpenable(QXSharedSettings::suiteName, false); }, false},
        {"only the other edition's list exists",
         [](ClickWorld& t) {
             // The direct companion is still the one running, so a matching record under the store
             // key must not be used in place of the missing list.
             t.write(kDirectListKey, std::nullopt);
             t.writeList(kStoreListKey, Array{recordFor("com.apple.TextEdit", searchFieldSpec(), Value(kPinyin))});
         },
         false},
        {"the list is not an array",
         [](ClickWorld& t) {
             // The record itself would match; only the container is wrong, a dictionary where an
             // array is expected.
             t.write(kDirectListKey,
                     Value(Dictionary{{"0", recordFor("com.apple.TextEdit", searchFieldSpec(), Value(kPinyin))}}));
         },
         false},
        {"the list holds an element that is not a record",
         [](ClickWorld& t) {
             // The matching record comes first, so this shows that one bad element voids the whole
             // list, not just its own place in it.
             t.writeList(kDirectListKey,
                         Array{recordFor("com.apple.TextEdit", searchFieldSpec(), Value(kPinyin)), Value("note")});
         },
         false},
        {"no application is frontmost", [](ClickWorld& t) { t.h.desktop.workspace().deactivateAll(); }, false},
        {"the frontmost application has no bundle identifier",
         [](ClickWorld& t) {
             // It has TextEdit's name and the recorded field in focus, so only the missing
             // identifier keeps it from matching.
             auto anonymous = t.h.desktop.workspace().launch(sim::AppSpec{std::nullopt, "TextEdit", {}, true});
             t.h.desktop.accessibility().setFocusedElement(anonymous, t.searchField);
         },
         false},
        {"no record matches",
         [](ClickWorld& t) {
             t.h.desktop.accessibility().setFocusedElement(t.textEdit,
                                                           t.h.desktop.accessibility().makeElement(bodySpec()));
         },
         false},
        {"the excluded application is frontmost",
         [](ClickWorld& t) {
             auto excluded = t.h.desktop.workspace().launch(sim::AppSpec{"cn.tarnwick.Plumtide", "Plumtide", {}, true});
             t.h.desktop.accessibility().setFocusedElement(excluded, t.searchField);
             // The first record names this application and its focused field exactly, so it would
             // match if the application were not excluded. The second has no element attributes at
             // all.
             t.writeList(kDirectListKey, Array{recordFor("cn.tarnwick.Plumtide", searchFieldSpec(), Value(kPinyin)),
                                               recordFor("cn.tarnwick.Plumtide", sim::ElementSpec{}, Value(kPinyin))});
         },
         false},
    };
    for (const auto& c : cases) {
        // A fresh world for each case, since the arrangements quit applications and replace lists
        // that a later case needs.
        ClickWorld t;
        c.arrange(t);
        t.clickAndWait();
        EXPECT_EQ(t.selections().size(), c.selects ? 1u : 0u) << c.name;
        // A stopped check must leave the count's key absent, not write a zero.
        EXPECT_EQ(t.switchTimes(), c.selects ? std::optional<std::int64_t>(1) : std::nullopt) << c.name;
        // An agent that had ended would also select nothing, and the expectations above would pass
        // for the wrong reason.
        EXPECT_TRUE(t.h.desktop.isAgentRunning()) << c.name;
    }
}

TEST_F(ClickSwitching, AnApplicationWithoutARecordCostsNoAccessibilityCall) {
    auto notes = h.desktop.workspace().launch(sim::AppSpec{"com.apple.Notes", "Notes", {}, true});
    h.desktop.accessibility().setFocusedElement(notes, searchField);
    // The check alone, inside one main-queue task, so that no other work can make a call.
    auto callsOfOneCheck = [&] {
        std::size_t calls = 0;
        h.desktop.postToMain([&] {
            // The fixture and the launches may already have made calls, so only the difference
            // across this one check counts.
            const std::size_t before = h.desktop.accessibility().callCount();
            QXInputMonitor::checkAndSwitchInput();
            calls = h.desktop.accessibility().callCount() - before;
        });
        // Runs the posted task before the lambda returns; the task refers to the local calls,
        // which must still exist then.
        h.desktop.runDue();
        return calls;
    };
    // The list names only TextEdit, so the check can stop at the bundle identifier before it asks
    // anything about the focused element.
    EXPECT_EQ(callsOfOneCheck(), 0u);
    EXPECT_TRUE(selections().empty());

    // A record for Notes, even one that does not match, makes the check describe the focus.
    writeList(kDirectListKey, Array{recordFor("com.apple.Notes", bodySpec(), Value(kPinyin))});
    // Asks for more than zero rather than an exact number, so the check may read more or fewer
    // attributes without breaking this test.
    EXPECT_GT(callsOfOneCheck(), 0u);
    EXPECT_TRUE(selections().empty());
}

TEST_F(ClickSwitching, ABundleIdentifierIsRecognisedInAnyCanonicalForm) {
    // The same identifier, recorded decomposed while the application reports it precomposed.
    auto cafe = h.desktop.workspace().launch(sim::AppSpec{"com.example.Caf\u00E9", "Café", {}, true});
    // The application reports é as the single code point U+00E9, the record holds e followed by
    // U+0301. The bytes differ, so a plain byte comparison would find no match.
    h.desktop.accessibility().setFocusedElement(cafe, searchField);
    writeList(kDirectListKey, Array{recordFor("com.example.Cafe\u0301", searchFieldSpec(), Value(kPinyin))});
    clickAndWait();
    EXPECT_EQ(selections(), std::vector<std::string>{kPinyin});
}

TEST_F(ClickSwitching, WithBothEditionsRunningOnlyTheStoreEditionsListCounts) {
    h.launchCompanion("com.tarnwick.vanekey");
    // The store list knows only the body while the search field has the focus, so falling back to
    // the direct list would show as a Pinyin selection.
    writeList(kStoreListKey, Array{recordFor("com.apple.TextEdit", bodySpec(), Value(kABC))});
    clickAndWait();
    EXPECT_TRUE(selections().empty()) << "the direct edition's list would select Pinyin";

    // Both records match the field, and the first in the list decides, so ABC is expected and
    // Pinyin is not.
    writeList(kStoreListKey, Array{recordFor("com.apple.TextEdit", searchFieldSpec(), Value(kABC)),
                                   recordFor("com.apple.TextEdit", searchFieldSpec(), Value(kPinyin))});
    // ABC was current until now, so this makes its selection a real change. Setting the source
    // this way is not logged as a selection, or the expected list would hold Pinyin too.
    ASSERT_TRUE(h.desktop.inputSources().makeCurrent(kPinyin));
    clickAndWait();
    EXPECT_EQ(selections(), std::vector<std::string>{kABC});
}

TEST(ClickSwitchingCount, GoesUpByOneAndStaysAtTheTop) {
    constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::optional<Value> before;
        std::int64_t after;
    };
    // An absent count starts from zero and a negative one is simply raised, so -1 becomes 0. At
    // the largest 64-bit value the count stays put, where adding one would overflow.
    const Case cases[] = {
        {std::nullopt, 1},
        {Value(std::int64_t{41}), 42},
        {Value(std::int64_t{-1}), 0},
        {Value(kLargest - 1), kLargest},
        {Value(kLargest), kLargest},
    };
    for (const auto& c : cases) {
        ClickWorld t;
        // The absent case writes nothing, so the key really is missing when the check runs.
        if (c.before) t.write("SwitchTimes", *c.before);
        t.clickAndWait();
        EXPECT_EQ(t.selections().size(), 1u);
        EXPECT_EQ(t.switchTimes(), c.after) << (c.before ? platform::describe(*c.before) : "absent");
    }
}

TEST_F(ClickSwitching, TheCountStandsWhenTheSelectionFindsNothing) {
    // Installed but not enabled: the list is empty, so nothing is selected and nothing said.
    writeList(kDirectListKey,
              Array{recordFor("com.apple.TextEdit", searchFieldSpec(), Value("com.apple.keylayout.Dvorak"))});
    clickAndWait();
    EXPECT_TRUE(selections().empty());
    EXPECT_EQ(h.desktop.inputSources().currentIdentifier(), kABC);
    EXPECT_EQ(h.desktop.effects().count(EffectKind::standardOutput, "无法获取输入法列表"), 0u);
    // The count belongs to the match, not to the outcome of the selection, so it rises although
    // the current source did not change.
    EXPECT_EQ(switchTimes(), 1);

    // No list at all: said on standard output, and still counted.
    h.desktop.inputSources().setListsFail(true);
    // Here the request for the list fails, unlike the empty list above, and only the failure
    // prints the message. The count goes from 1 to 2 all the same.
    clickAndWait();
    EXPECT_TRUE(selections().empty());
    EXPECT_EQ(h.desktop.effects().count(EffectKind::standardOutput, "无法获取输入法列表"), 1u);
    EXPECT_EQ(switchTimes(), 2);
}

TEST_F(ClickSwitching, AFirstMatchWithoutAnInputSourceSelectsAndCountsNothing) {
    // The first matching record settles the check even without an input source. The second would
    // give Pinyin, so an empty result shows that the search does not go on.
    writeList(kDirectListKey, Array{recordFor("com.apple.TextEdit", searchFieldSpec(), std::nullopt),
                                    recordFor("com.apple.TextEdit", searchFieldSpec(), Value(kPinyin))});
    clickAndWait();
    EXPECT_TRUE(selections().empty());
    EXPECT_EQ(switchTimes(), std::nullopt);
}

}  // namespace

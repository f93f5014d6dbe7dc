// The simulated input sources: filtered lists in install order, selection and its refusals,
// the current source, and the main-queue rule.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Platform/Dispatch.h"
#include "Platform/InputSources.h"
#include "Sim/Desktop.h"
#include "Sim/SimInputSources.h"

namespace {

// Between them the identifiers cover the states the tests need. Once installSources has run, kABC
// and kPinyinMode are enabled and select-capable, kUS is select-capable but disabled and has no
// name, and kPinyin is enabled but not select-capable. The expected lists and refusals below
// follow from that mix, so changing one source's flags shifts results in several tests.
constexpr const char* kABC = "com.apple.keylayout.ABC";
constexpr const char* kUS = "com.apple.keylayout.US";
constexpr const char* kPinyin = "com.apple.inputmethod.SCIM";
constexpr const char* kPinyinMode = "com.apple.inputmethod.SCIM.ITABC";

// These strings are used in two ways: as the key given to property(), and as a key in the filter
// dictionary given to inputSourceList().
constexpr const char* kID = "TISPropertyInputSourceID";
constexpr const char* kName = "TISPropertyLocalizedName";
constexpr const char* kEnabled = "TISPropertyInputSourceIsEnabled";
constexpr const char* kSelectCapable = "TISPropertyInputSourceIsSelectCapable";

// Installed out of alphabetical order, so "install order" cannot pass by sorting.
void installSources(sim::SimInputSources& world) {
    // The values stand in the order identifier, name, enabled, select-capable. The missing name
    // here is what lets the tests tell an absent name from an empty one.
    world.install({kUS, std::nullopt, false, true});
    world.install({kPinyinMode, "Pinyin - Simplified", true, true});
    world.install({kABC, "ABC", true, true});
    world.install({kPinyin, "Pinyin", true, false});
}

std::string idOf(const platform::InputSourceRef& source) {
    auto id = platform::inputSources().property(source, kID);
    return id && id->asString() ? std::string(*id->asString()) : std::string("<none>");
}

std::vector<std::string> idsOf(const platform::InputSourceList& list) {
    std::vector<std::string> ids;
    for (const auto& source : list) ids.push_back(idOf(source));
    return ids;
}

// Looks the source up among all installed ones, so a disabled source is found as well. The result
// is null when the list fails, when nothing matches and when more than one source matches, so a
// caller that needs the handle has to check it.
platform::InputSourceRef only(const char* id) {
    auto list = platform::inputSources().inputSourceList({{kID, id}}, true);
    if (!list || list->size() != 1) return nullptr;
    return list->front();
}

// The expected identifiers are compared as a sequence, so a case fails on a wrong order as well as
// on a wrong member.
struct ListCase {
    const char* what;
    platform::Dictionary filter;
    bool includeAll;
    std::vector<std::string> expected;
};

TEST(InputSources, ListsMatchEveryFilterEntryInInstallOrder) {
    sim::Desktop desktop;
    installSources(desktop.inputSources());
    // With includeAll false, disabled sources drop out even when the filter names them; that is
    // why kUS by identifier gives an empty list in one case and {kUS} in the next. Entries are
    // combined with "and": {kID: kABC, kName: "Pinyin"} is empty, because the ABC source meets the
    // first entry and fails the second. Values are compared with their type, so the integer 1 does
    // not match an enabled flag of true.
    const std::vector<ListCase> cases = {
        {"no filter: enabled only", {}, false, {kPinyinMode, kABC, kPinyin}},
        {"no filter, all installed", {}, true, {kUS, kPinyinMode, kABC, kPinyin}},
        {"by identifier", {{kID, kABC}}, false, {kABC}},
        {"a disabled one is not listed", {{kID, kUS}}, false, {}},
        {"a disabled one is listed with all installed", {{kID, kUS}}, true, {kUS}},
        {"unknown identifier", {{kID, "com.example.none"}}, true, {}},
        {"by name", {{kName, "ABC"}}, false, {kABC}},
        {"a source without a name matches no name", {{kName, ""}}, true, {}},
        {"not select-capable", {{kSelectCapable, false}}, false, {kPinyin}},
        {"select-capable", {{kSelectCapable, true}}, false, {kPinyinMode, kABC}},
        {"disabled, all installed", {{kEnabled, false}}, true, {kUS}},
        {"every entry must match", {{kID, kABC}, {kName, "Pinyin"}}, false, {}},
        {"two entries that both match", {{kID, kPinyin}, {kSelectCapable, false}}, false, {kPinyin}},
        {"a Boolean property does not equal an integer", {{kEnabled, 1}}, true, {}},
        {"an identifier does not equal a Boolean", {{kID, true}}, true, {}},
        {"an unknown key matches nothing", {{"TISPropertyUnknown", kABC}}, true, {}},
    };
    for (const auto& c : cases) {
        auto list = platform::inputSources().inputSourceList(c.filter, c.includeAll);
        // An empty match still yields a list. Having no list at all means the call failed, and it
        // has to stop the test before the dereference below.
        ASSERT_TRUE(list) << c.what;
        EXPECT_EQ(idsOf(*list), c.expected) << c.what;
    }
}

TEST(InputSources, NoListWhileListsFail) {
    sim::Desktop desktop;
    installSources(desktop.inputSources());
    desktop.inputSources().setListsFail(true);
    // The failure does not depend on the arguments: both the unfiltered call over all installed
    // sources and a filtered call that would otherwise match come back without a list.
    EXPECT_FALSE(platform::inputSources().inputSourceList({}, true));
    EXPECT_FALSE(platform::inputSources().inputSourceList({{kID, kABC}}, false));
    desktop.inputSources().setListsFail(false);
    // The sources are not installed again. Failing affects only the answers, so the earlier
    // installation shows up as soon as the switch is off.
    auto list = platform::inputSources().inputSourceList({{kID, kABC}}, false);
    ASSERT_TRUE(list);
    EXPECT_EQ(idsOf(*list), std::vector<std::string>{kABC});
}

TEST(InputSources, PropertiesComeAsTypedValues) {
    sim::Desktop desktop;
    installSources(desktop.inputSources());
    auto& sources = platform::inputSources();
    auto pinyin = only(kPinyin);
    ASSERT_TRUE(pinyin);
    // Each comparison covers presence, type and content at once: an absent property would not
    // equal the wrapped value, and the flags must come back as Booleans, not as integers.
    EXPECT_EQ(sources.property(pinyin, kID), platform::Value(kPinyin));
    EXPECT_EQ(sources.property(pinyin, kName), platform::Value("Pinyin"));
    EXPECT_EQ(sources.property(pinyin, kEnabled), platform::Value(true));
    EXPECT_EQ(sources.property(pinyin, kSelectCapable), platform::Value(false));
    EXPECT_FALSE(sources.property(pinyin, "TISPropertyUnknown"));

    auto us = only(kUS);
    ASSERT_TRUE(us);
    EXPECT_FALSE(sources.property(us, kName)) << "no name: absent, not empty";
    EXPECT_EQ(sources.property(us, kEnabled), platform::Value(false));
    // A null source is a legal argument here and yields no value; idOf depends on that.
    EXPECT_FALSE(sources.property(nullptr, kID));
}

// Properties are held by the source: a handle taken before a change must read the change, and
// lists must follow it, in both directions.
TEST(InputSources, EnablingAndDisablingShowThroughListsAndHeldHandles) {
    sim::Desktop desktop;
    auto& world = desktop.inputSources();
    auto& sources = platform::inputSources();
    installSources(world);
    // Taken once, while the source is still disabled, and used through all the steps. Fetching it
    // again inside the loop would no longer show that a held handle follows later changes.
    auto us = only(kUS);
    ASSERT_TRUE(us);
    struct Step {
        const char* what;
        bool enable;
    };
    // The third step shows that disabling leaves the source installed, so it can be enabled again
    // under the same handle.
    for (const Step& step : {Step{"enabled", true}, Step{"disabled again", false}, Step{"enabled again", true}}) {
        world.setEnabled(kUS, step.enable);
        auto listed = sources.inputSourceList({{kID, kUS}}, false);
        ASSERT_TRUE(listed) << step.what;
        EXPECT_EQ(listed->size(), step.enable ? 1u : 0u) << step.what;
        // In the disabled step the list is empty, and front() on an empty list would be undefined
        // behaviour.
        if (step.enable && !listed->empty()) {
            EXPECT_EQ(listed->front(), us) << step.what << ": the same source";
        }
        EXPECT_EQ(sources.property(us, kEnabled), platform::Value(step.enable)) << step.what;
        EXPECT_EQ(sources.property(us, kID), platform::Value(kUS)) << step.what;
        // Here all installed sources are searched and the filter itself asks for enabled ones.
        // This checks that filters read the present flag, apart from the hiding of disabled
        // sources checked above.
        EXPECT_EQ(sources.inputSourceList({{kEnabled, true}, {kID, kUS}}, true)->size(), step.enable ? 1u : 0u)
            << step.what;
        // Puts a known source in place before each attempt. Without it, the kUS selected in the
        // first step would still be current in the second, and the refused selection could not be
        // told from a successful one by the current identifier.
        ASSERT_TRUE(world.makeCurrent(kABC));
        // selectInputSource returns 0 for success, so the comparison yields true exactly when the
        // selection was accepted.
        EXPECT_EQ(sources.selectInputSource(us) == 0, step.enable) << step.what;
        EXPECT_EQ(world.currentIdentifier(), step.enable ? kUS : kABC) << step.what;
    }
}

TEST(InputSources, TheWorldSaysWhichSourceIsCurrent) {
    sim::Desktop desktop;
    auto& world = desktop.inputSources();
    auto& sources = platform::inputSources();
    installSources(world);
    EXPECT_EQ(sources.currentKeyboardInputSource(), nullptr) << "installing selects nothing";
    EXPECT_FALSE(world.currentIdentifier());

    // One source for each reason to refuse: disabled, not select-capable, not installed. Nothing
    // was current before, so a refusal must leave it that way.
    for (const char* refused : {kUS, kPinyin, "com.example.none"}) {
        EXPECT_FALSE(world.makeCurrent(refused)) << refused;
        EXPECT_EQ(sources.currentKeyboardInputSource(), nullptr) << refused;
    }
    ASSERT_TRUE(world.makeCurrent(kABC));
    EXPECT_EQ(idOf(sources.currentKeyboardInputSource()), kABC);
    EXPECT_EQ(world.currentIdentifier(), kABC);
    // makeCurrent bypasses the recorded effects, unlike selectInputSource. Tests can therefore set
    // a starting source without disturbing the effect counts they check later.
    EXPECT_TRUE(desktop.effects().all().empty()) << "the user's own choice is no effect of the agent";

    // Disabling the current source leaves it current until something else is selected.
    world.setEnabled(kABC, false);
    auto current = sources.currentKeyboardInputSource();
    EXPECT_EQ(idOf(current), kABC);
    EXPECT_EQ(sources.property(current, kEnabled), platform::Value(false));

    world.clearCurrent();
    EXPECT_EQ(sources.currentKeyboardInputSource(), nullptr);
    EXPECT_FALSE(world.currentIdentifier());
}

TEST(InputSources, SelectingMakesCurrentAndRecordsEachTime) {
    sim::Desktop desktop;
    auto& world = desktop.inputSources();
    installSources(world);
    // Sets the starting point only. It adds neither an effect nor a selection request, so the
    // totals of 2 at the end come from the two selectInputSource calls alone.
    world.makeCurrent(kABC);
    auto& sources = platform::inputSources();

    EXPECT_EQ(sources.selectInputSource(only(kPinyinMode)), 0);
    EXPECT_EQ(world.currentIdentifier(), kPinyinMode);
    EXPECT_EQ(sources.currentKeyboardInputSource(), only(kPinyinMode)) << "the same source, not a copy";

    // Selecting the current source does the platform's work again.
    EXPECT_EQ(sources.selectInputSource(sources.currentKeyboardInputSource()), 0);
    EXPECT_EQ(world.currentIdentifier(), kPinyinMode);
    EXPECT_EQ(desktop.effects().count(sim::EffectKind::inputSourceSelected, std::string_view(kPinyinMode)), 2u);
    // The total equals the count for this one kind and identifier, which rules out extra effects
    // of another kind, such as one for the source that was replaced.
    EXPECT_EQ(desktop.effects().all().size(), 2u);
    EXPECT_EQ(world.selectionRequests(), 2u);
}

TEST(InputSources, ARefusedSelectionChangesNothingAndRecordsNothing) {
    struct Case {
        const char* what;
        // A function and not a handle, because the table is built before any Desktop exists and
        // each case runs on a new one.
        std::function<platform::InputSourceRef(sim::SimInputSources&)> source;
    };
    const std::vector<Case> cases = {
        {"null", [](sim::SimInputSources&) { return platform::InputSourceRef(); }},
        {"installed but disabled", [](sim::SimInputSources&) { return only(kUS); }},
        {"not select-capable", [](sim::SimInputSources&) { return only(kPinyin); }},
        {"disabled after the handle was taken",
         [](sim::SimInputSources& world) {
             // The order matters: the handle is taken while the source can still be selected, so
             // the refusal must come from the state at the time of the call.
             auto source = only(kPinyinMode);
             world.setEnabled(kPinyinMode, false);
             return source;
         }},
    };
    for (const auto& c : cases) {
        sim::Desktop desktop;
        auto& world = desktop.inputSources();
        installSources(world);
        world.makeCurrent(kABC);
        auto source = c.source(world);
        EXPECT_NE(platform::inputSources().selectInputSource(source), 0) << c.what;
        EXPECT_EQ(world.currentIdentifier(), kABC) << c.what;
        EXPECT_TRUE(desktop.effects().all().empty()) << c.what;
        // selectionRequests counts calls, while the effects count successes. The null case is
        // included, so the counter goes up before the source is examined.
        EXPECT_EQ(world.selectionRequests(), 1u) << c.what << ": a refused request still counts";
    }
}

TEST(InputSources, AStuckPlatformReportsSuccessButKeepsTheCurrentSource) {
    sim::Desktop desktop;
    auto& world = desktop.inputSources();
    installSources(world);
    world.makeCurrent(kABC);
    world.setStuck(true);
    EXPECT_EQ(platform::inputSources().selectInputSource(only(kPinyinMode)), 0);
    EXPECT_EQ(world.currentIdentifier(), kABC);
    EXPECT_EQ(desktop.effects().count(sim::EffectKind::inputSourceSelected, std::string_view(kPinyinMode)), 1u)
        << "the selection was asked for and answered";
    world.setStuck(false);
    EXPECT_EQ(platform::inputSources().selectInputSource(only(kPinyinMode)), 0);
    EXPECT_EQ(world.currentIdentifier(), kPinyinMode);
}

TEST(InputSources, EveryCallIsMainQueueOnly) {
    struct Case {
        const char* call;
        std::function<void()> run;
    };
    // Results are ignored and null sources are passed on purpose: the queue rule has to be checked
    // even for a call that would do nothing useful.
    const std::vector<Case> cases = {
        {"TISCopyCurrentKeyboardInputSource", [] { platform::inputSources().currentKeyboardInputSource(); }},
        {"TISCreateInputSourceList", [] { platform::inputSources().inputSourceList({}, false); }},
        {"TISSelectInputSource", [] { platform::inputSources().selectInputSource(nullptr); }},
        {"TISGetInputSourceProperty", [] { platform::inputSources().property(nullptr, kID); }},
    };
    for (const auto& c : cases) {
        sim::Desktop desktop;
        std::vector<std::string> violations;
        // Collects the messages so that the test can examine them. It is set before any work is
        // queued, as the violation arises only while runDue executes the block.
        desktop.setViolationHandler([&](std::string_view message) { violations.emplace_back(message); });
        // async only queues the block; runDue is what executes it, on the serial queue.
        platform::dispatch().makeSerialQueue("x")->async(c.run);
        desktop.runDue();
        ASSERT_EQ(violations.size(), 1u) << c.call;
        EXPECT_NE(violations[0].find(c.call), std::string::npos) << violations[0];

        // The same call from the main queue is the control: it shows that the queue caused the
        // violation and not the null arguments.
        violations.clear();
        platform::mainQueue()->async(c.run);
        desktop.runDue();
        EXPECT_TRUE(violations.empty()) << c.call << " on the main queue";
    }
}

}  // namespace

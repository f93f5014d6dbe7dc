// The focused element, its attributes, the description of the current location, and the
// listener's reading and selecting of input sources.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Platform/InputSources.h"
#include "Sim/Desktop.h"
#include "Sim/SimAccessibility.h"
#include "Sim/SimInputSources.h"
#include "Sim/SimUserDefaults.h"
#include "Sim/SimWorkspace.h"
#include "Store/PreferencesFile.h"
#include "VanekeyAgent/QXAXUIElementManager.h"
#include "VanekeyAgent/QXKeyboardEventListener.h"
#include "VanekeyAgent/QXSharedSettings.h"
#include "VanekeyAgent/QXUIFocusManager.h"

// Failure messages show the record rather than its bytes. Internal, so another test file may
// have its own.
static void PrintTo(const LocationInfo& info, std::ostream* out) {
    *out << platform::describe(platform::Value(info.toRecord()));
}

namespace {

using platform::AttributeValue;
using Attributes = std::map<std::string, AttributeValue, std::less<>>;

AttributeValue text(std::string value) { return AttributeValue{std::move(value)}; }

// The eight attributes in the order the description reads them.
const std::vector<std::string> kAttributeNames{"AXIdentifier",       "AXHelp",       "AXRole",
                                               "AXRoleDescription",  "AXSubrole",    "AXTitle",
                                               "AXPlaceholderValue", "AXDescription"};

// One desktop with a trusted agent and a frontmost application.
struct FocusWorld {
    sim::Desktop desktop;
    // Refers into the desktop declared above. Members are initialised from top to bottom, so the
    // desktop has to stay first.
    sim::SimAccessibility& ax = desktop.accessibility();

    FocusWorld() { ax.setTrusted(true); }

    // Launches the application that the description will be about and returns its process, which
    // focus() needs. Passing nullopt for either argument gives an application that reports no
    // bundle identifier or no name.
    platform::ProcessId frontmost(std::optional<std::string> bundle = "com.apple.TextEdit",
                                  std::optional<std::string> name = "TextEdit") {
        return desktop.workspace().launch(sim::AppSpec{std::move(bundle), std::move(name), {}, true});
    }
    // Builds an element from the attributes and makes it the focused one of that process. The
    // element is returned so that a test can compare it with what the agent finds.
    platform::ElementRef focus(platform::ProcessId pid, Attributes attributes) {
        auto element = ax.makeElement(sim::ElementSpec{std::move(attributes)});
        ax.setFocusedElement(pid, element);
        return element;
    }
};

// The record expected for the default frontmost application when no attribute could be read: two
// entries filled, the eight accessibility entries left empty. Tests fill in just the entries they
// expect to differ.
LocationInfo textEdit() {
    LocationInfo info;
    info.bundleIdentifier = "com.apple.TextEdit";
    info.name = "TextEdit";
    return info;
}

TEST(FocusDescription, EachAttributeGoesToItsOwnEntryWithOneCallEach) {
    FocusWorld w;
    Attributes attributes;
    // Each value carries the name of its attribute, so a mix-up shows: AXHelp landing in the title
    // would read "AXHelp value" there.
    for (const auto& name : kAttributeNames) attributes.emplace(name, text(name + " value"));
    w.focus(w.frontmost(), std::move(attributes));

    // Preparing the world may itself count as calls, so the test looks at the difference from here
    // on.
    std::size_t before = w.ax.callCount();
    auto info = QXUIFocusManager::currentLocationInfo();
    // The system-wide element, its focused element and one copy per attribute: no batch, no
    // second read.
    EXPECT_EQ(w.ax.callCount() - before, 10u);

    LocationInfo expected = textEdit();
    expected.axIdentifier = "AXIdentifier value";
    expected.axHelp = "AXHelp value";
    expected.axRole = "AXRole value";
    expected.axRoleDescription = "AXRoleDescription value";
    expected.axSubrole = "AXSubrole value";
    expected.axTitle = "AXTitle value";
    expected.axPlaceholderValue = "AXPlaceholderValue value";
    expected.axDescription = "AXDescription value";
    // An optional without a value never equals a record, so this also fails if no description came
    // back.
    EXPECT_EQ(info, expected);
}

TEST(FocusDescription, AMissingAttributeOrOneThatIsNotAStringReadsEmpty) {
    struct Case {
        const char* name;
        Attributes attributes;
        LocationInfo expected;
    };
    LocationInfo titled = textEdit();
    titled.axTitle = "Send";
    LocationInfo described = textEdit();
    described.axRole = "AXButton";
    // The expected records start from textEdit() and set one entry. In the second row the number
    // under AXDescription reads empty while the role beside it still comes through, so one
    // unusable value does not spoil the rest.
    const Case cases[] = {
        {"a title and no help", {{"AXTitle", text("Send")}}, titled},
        {"a description that is a number",
         {{"AXRole", text("AXButton")}, {"AXDescription", AttributeValue{3.0}}},
         described},
        {"no attributes at all", {}, textEdit()},
    };
    for (const auto& c : cases) {
        // A new world for each row, so no element or focus is left over from the row before.
        FocusWorld w;
        w.focus(w.frontmost(), c.attributes);
        EXPECT_EQ(QXUIFocusManager::currentLocationInfo(), c.expected) << c.name;
    }
}

// Reads attributes straight from an element through copyStringAttribute, so neither a frontmost
// application nor a focused element is needed here.
TEST(FocusDescription, EveryTypeOtherThanStringReadsEmpty) {
    FocusWorld probe;
    // A real element with a title of its own: reading it as an attribute value must not give
    // "inner".
    platform::ElementRef other = probe.ax.makeElement(sim::ElementSpec{{{"AXTitle", text("inner")}}});
    const std::pair<const char*, AttributeValue> values[] = {
        {"number", AttributeValue{1.5}},
        {"Boolean", AttributeValue{true}},
        {"point", AttributeValue{platform::Point{1, 2}}},
        {"size", AttributeValue{platform::Size{3, 4}}},
        {"element", AttributeValue{other}},
        // Not the string inside it either.
        {"array of a string", AttributeValue{std::vector<AttributeValue>{text("Send")}}},
        {"other type", AttributeValue{platform::OtherAttributeValue{"AXValue"}}},
    };
    // Every value is stored under all eight names, which makes 7 x 8 = 56 reads. No attribute may
    // have a conversion of its own, such as a number turned into text.
    for (const auto& [name, value] : values) {
        Attributes attributes;
        for (const auto& attribute : kAttributeNames) attributes.emplace(attribute, value);
        auto element = probe.ax.makeElement(sim::ElementSpec{attributes});
        for (const auto& attribute : kAttributeNames) {
            EXPECT_EQ(QXUIFocusManager::copyStringAttribute(element, attribute), "") << name << " " << attribute;
        }
    }
    // A string is given as it is, the empty string included.
    auto element = probe.ax.makeElement(sim::ElementSpec{{{"AXTitle", text("Send")}, {"AXHelp", text("")}}});
    // A stored empty string and an unusable value both come back as "", so callers cannot tell the
    // two apart from the result.
    EXPECT_EQ(QXUIFocusManager::copyStringAttribute(element, "AXTitle"), "Send");
    EXPECT_EQ(QXUIFocusManager::copyStringAttribute(element, "AXHelp"), "");
}

TEST(FocusDescription, WithoutAFocusedElementAllTenEntriesArePresentAndTheEightEmpty) {
    struct Case {
        const char* name;
        bool trusted;
        bool hasFocus;
        // Replaces what the platform gives as the focused element. With nullopt nothing is
        // replaced and the focus set by the test applies.
        std::optional<AttributeValue> focusedOverride;
    };
    const Case cases[] = {
        {"no focused element", true, false, std::nullopt},
        {"no accessibility trust", false, true, std::nullopt},
        {"the focused value is a string", true, true, text("AXTextArea")},
        {"the focused value is an array", true, true, AttributeValue{std::vector<AttributeValue>{}}},
    };
    for (const auto& c : cases) {
        FocusWorld w;
        auto pid = w.frontmost();
        // The element has a title and a role, so anything read in spite of the missing trust or
        // the wrong type would show up as a difference from the empty record.
        if (c.hasFocus) w.focus(pid, {{"AXTitle", text("Send")}, {"AXRole", text("AXButton")}});
        // FocusWorld starts out trusted, so the row's own setting has to come after it.
        w.ax.setTrusted(c.trusted);
        w.ax.setFocusedValueOverride(c.focusedOverride);

        auto info = QXUIFocusManager::currentLocationInfo();
        // Stops the test before the optional is dereferenced. Being a fatal assertion, it also
        // skips the remaining rows.
        ASSERT_TRUE(info.has_value()) << c.name;
        EXPECT_EQ(*info, textEdit()) << c.name;
        // Ten entries are the bundle identifier, the name and the eight attributes. Empty ones
        // stay in the record rather than being left out.
        EXPECT_EQ(info->toRecord().size(), 10u) << c.name;
    }
}

// Who is frontmost is settled before accessibility is asked. A missing bundle identifier or the
// one excluded identifier gives no description, while a missing name is merely replaced by
// "Unknown App".
TEST(FocusDescription, TheFrontmostApplicationDecidesWhetherThereIsOne) {
    struct Case {
        const char* name;
        std::optional<std::string> bundle;
        std::optional<std::string> appName;
        std::optional<std::string> describedName;  // absent: no description
    };
    const Case cases[] = {
        {"the excluded application", "cn.tarnwick.Plumtide", "Plumtide", std::nullopt},
        {"no bundle identifier", std::nullopt, "Helper", std::nullopt},
        {"no localised name", "com.apple.TextEdit", std::nullopt, "Unknown App"},
        {"only the exact identifier is excluded", "cn.tarnwick.PlumtideHelper", "Helper", "Helper"},
        {"the exclusion is case-sensitive", "cn.tarnwick.plumtide", "plumtide", "plumtide"},
        {"the companion itself", "cn.tarnwick.VanekeyPlus", "Vanekey", "Vanekey"},
    };
    for (const auto& c : cases) {
        FocusWorld w;
        // Every row has a focused element with a title, so a missing description can come from the
        // application alone.
        w.focus(w.frontmost(c.bundle, c.appName), {{"AXTitle", text("Send")}});
        std::size_t before = w.ax.callCount();
        auto info = QXUIFocusManager::currentLocationInfo();
        if (!c.describedName) {
            EXPECT_FALSE(info.has_value()) << c.name;
            // Nothing is asked of an application that gets no description.
            EXPECT_EQ(w.ax.callCount(), before) << c.name;
            // There is no record to look into for these rows.
            continue;
        }
        ASSERT_TRUE(info.has_value()) << c.name;
        EXPECT_EQ(info->bundleIdentifier, *c.bundle) << c.name;
        EXPECT_EQ(info->name, *c.describedName) << c.name;
        EXPECT_EQ(info->axTitle, "Send") << c.name;
    }
}

TEST(FocusDescription, NoFrontmostApplicationGivesNone) {
    FocusWorld w;
    w.focus(w.frontmost(), {{"AXTitle", text("Send")}});
    // The element keeps its focus within TextEdit; what is taken away is the frontmost
    // application, and that alone must suppress the description.
    w.desktop.workspace().deactivateAll();
    EXPECT_FALSE(QXUIFocusManager::currentLocationInfo().has_value());
}

TEST(FocusedElement, IsGivenOnlyWhenTheFocusedValueIsAnElement) {
    FocusWorld w;
    auto element = w.focus(w.frontmost(), {{"AXTitle", text("Send")}});
    EXPECT_EQ(QXAXUIElementManager::focusedElement(), element);

    // The array holds the very element that was accepted above, so this row shows that containers
    // are not unwrapped.
    const std::pair<const char*, AttributeValue> notElements[] = {
        {"string", text("AXTextArea")},
        {"number", AttributeValue{0.0}},
        {"array holding the element", AttributeValue{std::vector<AttributeValue>{AttributeValue{element}}}},
        {"other type", AttributeValue{platform::OtherAttributeValue{"AXUIElementRef?"}}},
    };
    for (const auto& [name, value] : notElements) {
        // The override stays in force until it is replaced, and the genuine element remains
        // focused beneath it.
        w.ax.setFocusedValueOverride(value);
        EXPECT_EQ(QXAXUIElementManager::focusedElement(), nullptr) << name;
    }
    // Lifted before trust is withdrawn. Otherwise the leftover override would already give nullptr
    // and the last expectation would prove nothing about trust.
    w.ax.setFocusedValueOverride(std::nullopt);
    w.ax.setTrusted(false);
    EXPECT_EQ(QXAXUIElementManager::focusedElement(), nullptr);
}

TEST(FocusedElement, WithoutAnElementNothingIsCopied) {
    FocusWorld w;
    std::size_t before = w.ax.callCount();
    // A null element is answered with the empty string before the platform is reached, so callers
    // may pass on the result of a failed lookup of the focused element.
    EXPECT_EQ(QXUIFocusManager::copyStringAttribute(nullptr, "AXTitle"), "");
    EXPECT_EQ(w.ax.callCount(), before);
}

// The listener's copy of input source control.
class ListenerInputSources : public ::testing::Test {
protected:
    static constexpr const char* kABC = "com.apple.keylayout.ABC";
    static constexpr const char* kPinyin = "com.apple.inputmethod.SCIM.ITABC";
    static constexpr const char* kGerman = "com.apple.keylayout.German";

    sim::Desktop desktop;
    // Refers into the desktop above, which must therefore be declared first.
    sim::SimInputSources& sources = desktop.inputSources();

    // ABC and Pinyin can be selected; German is installed but disabled, for the tests of
    // identifiers that must not match. ABC is current at the start, and a fatal failure here keeps
    // the test body from running.
    void SetUp() override {
        sources.install({kABC, "ABC"});
        sources.install({kPinyin, "Pinyin - Simplified"});
        sources.install({kGerman, "German", false});
        ASSERT_TRUE(sources.makeCurrent(kABC));
    }
    // The subjects of the recorded effects of one kind, in the order they were recorded. Comparing
    // the whole list checks content, order and number at once.
    std::vector<std::string> lines(sim::EffectKind kind) {
        std::vector<std::string> out;
        for (const auto& effect : desktop.effects().ofKind(kind)) out.push_back(effect.subject);
        return out;
    }
    std::optional<std::string> currentName() {
        auto& contract = platform::inputSources();
        auto value = contract.property(contract.currentKeyboardInputSource(), "TISPropertyLocalizedName");
        if (!value || !value->asString()) return std::nullopt;
        return std::string(*value->asString());
    }
};

TEST_F(ListenerInputSources, TheCurrentIdentifierFollowsTheCurrentSource) {
    EXPECT_EQ(QXKeyboardEventListener::currentInputSourceID(), kABC);
    ASSERT_TRUE(sources.makeCurrent(kPinyin));
    EXPECT_EQ(QXKeyboardEventListener::currentInputSourceID(), kPinyin);
    // With no current source the answer is nullopt and not an empty identifier.
    sources.clearCurrent();
    EXPECT_EQ(QXKeyboardEventListener::currentInputSourceID(), std::nullopt);
}

TEST_F(ListenerInputSources, SelectingAnEnabledSourceMakesItCurrent) {
    QXKeyboardEventListener::selectInputSource(kPinyin);
    // Checked twice: once with the simulated platform and once through the listener's own reading.
    EXPECT_EQ(sources.currentIdentifier(), kPinyin);
    EXPECT_EQ(QXKeyboardEventListener::currentInputSourceID(), kPinyin);
    EXPECT_EQ(lines(sim::EffectKind::inputSourceSelected), std::vector<std::string>{kPinyin});
    EXPECT_TRUE(lines(sim::EffectKind::standardOutput).empty());
}

// Selecting does not first compare with the current source, so one request goes out although ABC
// is current already. The makeCurrent call in SetUp is not counted as a request.
TEST_F(ListenerInputSources, TheCurrentSourceIsSelectedAgain) {
    QXKeyboardEventListener::selectInputSource(kABC);
    EXPECT_EQ(sources.selectionRequests(), 1u);
    EXPECT_EQ(lines(sim::EffectKind::inputSourceSelected), std::vector<std::string>{kABC});
}

TEST_F(ListenerInputSources, AnIdentifierOfNoEnabledSourceChangesNothingAndSaysNothing) {
    // Pinyin rather than the initial ABC, so that falling back to ABC would be noticed.
    ASSERT_TRUE(sources.makeCurrent(kPinyin));
    // Identifiers are compared whole: "com.apple.keylayout" begins two installed identifiers and
    // still selects nothing. German matches exactly but is disabled.
    for (const char* identifier : {kGerman, "com.example.Missing", "com.apple.keylayout", ""}) {
        QXKeyboardEventListener::selectInputSource(identifier);
        EXPECT_EQ(sources.currentIdentifier(), kPinyin) << identifier;
    }
    EXPECT_EQ(sources.selectionRequests(), 0u);
    EXPECT_TRUE(lines(sim::EffectKind::standardOutput).empty());
    EXPECT_TRUE(lines(sim::EffectKind::systemLog).empty());
}

TEST_F(ListenerInputSources, WithoutAListItSaysSoOnStandardOutput) {
    // Failing to get a list differs from finding no match in it: this case prints a line saying
    // that the list of input methods could not be obtained, while a missing match stays silent.
    sources.setListsFail(true);
    QXKeyboardEventListener::selectInputSource(kPinyin);
    EXPECT_EQ(sources.currentIdentifier(), kABC);
    EXPECT_EQ(sources.selectionRequests(), 0u);
    EXPECT_EQ(lines(sim::EffectKind::standardOutput), std::vector<std::string>{"无法获取输入法列表"});
    EXPECT_TRUE(lines(sim::EffectKind::systemLog).empty());
}

// Two sources share one identifier, so the localised name is what tells which was selected. A
// disabled twin is passed over, and the search goes on to the second.
TEST(ListenerInputSourcesTwins, TheFirstEnabledMatchInThePlatformsOrderIsChosen) {
    struct Case {
        const char* name;
        bool firstEnabled;
        const char* chosen;
    };
    const Case cases[] = {
        {"both enabled", true, "First"},
        {"the first disabled", false, "Second"},
    };
    for (const auto& c : cases) {
        sim::Desktop desktop;
        auto& sources = desktop.inputSources();
        sources.install({"com.apple.keylayout.ABC", "ABC"});
        sources.install({"com.example.Twin", "First", c.firstEnabled});
        sources.install({"com.example.Twin", "Second"});
        ASSERT_TRUE(sources.makeCurrent("com.apple.keylayout.ABC"));

        QXKeyboardEventListener::selectInputSource("com.example.Twin");
        auto& contract = platform::inputSources();
        auto name = contract.property(contract.currentKeyboardInputSource(), "TISPropertyLocalizedName");
        ASSERT_TRUE(name && name->asString()) << c.name;
        EXPECT_EQ(*name->asString(), c.chosen) << c.name;
        // One request means the search ends at the chosen twin instead of selecting both.
        EXPECT_EQ(sources.selectionRequests(), 1u) << c.name;
    }
}

TEST_F(ListenerInputSources, NeverTouchesSwitchTimes) {
    store::PreferencesFile companion{store::suiteFilePath(desktop.home(), QXSharedSettings::suiteName)};
    for (std::optional<std::int64_t> seeded : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{5}}) {
        if (seeded) {
            ASSERT_EQ(companion.merge({{"SwitchTimes", platform::Value(*seeded)}}), store::WriteResult::written);
        }
        QXKeyboardEventListener::selectInputSource(kPinyin);
        QXKeyboardEventListener::selectInputSource(kGerman);
        sources.setListsFail(true);
        QXKeyboardEventListener::selectInputSource(kABC);
        sources.setListsFail(false);
        desktop.userDefaults().flushAll();

        auto settings = QXSharedSettings::open();
        ASSERT_NE(settings, nullptr);
        EXPECT_EQ(QXSharedSettings::switchTimes(*settings), seeded.value_or(0));
        auto content = companion.read();
        const platform::Value* stored = platform::find(*content.values, "SwitchTimes");
        EXPECT_EQ(stored != nullptr, seeded.has_value());
    }
}

}  // namespace

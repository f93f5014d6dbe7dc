// The simulated accessibility interface: trust, the focused element of the frontmost
// application, attribute values of every type, and call counting.
#include "Platform/Accessibility.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "Sim/Desktop.h"
#include "Sim/SimAccessibility.h"
#include "Sim/SimWorkspace.h"

namespace {

using platform::AttributeValue;

// Asked of the system-wide element; further down, an ordinary element gives no answer to it even
// with trust granted.
constexpr const char* kFocused = "AXFocusedUIElement";

// AttributeValue has no equality of its own; elements compare by identity.
bool same(const AttributeValue& a, const AttributeValue& b) {
    // Must come before the visit: std::get throws when the variant holds another type, so a text
    // against a number has to end here as unequal.
    if (a.value.index() != b.value.index()) return false;
    return std::visit(
        [&](const auto& mine) -> bool {
            using T = std::decay_t<decltype(mine)>;
            const auto& theirs = std::get<T>(b.value);
            // Lists are walked by hand because == on the vectors would need the equality
            // AttributeValue lacks. It has to be if constexpr, or the comparison in the other
            // branch would be compiled for lists too.
            if constexpr (std::is_same_v<T, std::vector<AttributeValue>>) {
                // Keeps theirs[i] in range below, and makes a list that is a mere prefix of the
                // other unequal.
                if (mine.size() != theirs.size()) return false;
                for (std::size_t i = 0; i < mine.size(); ++i) {
                    if (!same(mine[i], theirs[i])) return false;
                }
                return true;
            } else {
                // Numbers are compared exactly, with no tolerance: they are only stored and handed
                // back, so 2.5 must return as 2.5.
                return mine == theirs;
            }
        },
        a.value);
}

// Gives nullptr both when there is no answer and when the answer is not an element. A test that
// has to tell these apart, as the ones with an override do, calls copyAttributeValue itself.
platform::ElementRef focusedElement() {
    auto& ax = platform::accessibility();
    auto value = ax.copyAttributeValue(ax.systemWideElement(), kFocused);
    if (!value || !value->asElement()) return nullptr;
    return *value->asElement();
}

// The argument must not be null, since a std::string is built from it.
AttributeValue text(const char* s) { return AttributeValue{std::string(s)}; }

// The application, the field and its focus are all in place before the first question, so missing
// trust is the only reason left for a refusal. The same questions are asked again once trust is
// granted.
TEST(Accessibility, WithoutTrustNothingIsAnswered) {
    sim::Desktop desktop;
    auto& world = desktop.accessibility();
    // The last value brings the application to the front at launch: the focus is found below
    // without a call to activate.
    auto notes = desktop.workspace().launch(sim::AppSpec{"com.apple.Notes", "Notes", {}, true});
    auto field = world.makeElement({{{"AXRole", text("AXTextField")}}});
    world.setFocusedElement(notes, field);
    auto& ax = platform::accessibility();

    EXPECT_FALSE(ax.isProcessTrusted()) << "untrusted by default";
    EXPECT_FALSE(ax.copyAttributeValue(ax.systemWideElement(), kFocused));
    EXPECT_FALSE(ax.copyAttributeValue(field, "AXRole"));
    world.setFocusedValueOverride(text("not an element"));
    EXPECT_FALSE(ax.copyAttributeValue(ax.systemWideElement(), kFocused)) << "no override without trust";
    // Cleared before trust is granted, or the text would stand in for the focused element and
    // focusedElement() would give nullptr.
    world.setFocusedValueOverride(std::nullopt);

    world.setTrusted(true);
    EXPECT_TRUE(ax.isProcessTrusted());
    EXPECT_EQ(focusedElement(), field);
    auto role = ax.copyAttributeValue(field, "AXRole");
    ASSERT_TRUE(role);
    EXPECT_EQ(*role->asString(), "AXTextField");
}

TEST(Accessibility, TheFocusedElementIsTheFrontmostApplications) {
    sim::Desktop desktop;
    auto& world = desktop.accessibility();
    auto& apps = desktop.workspace();
    world.setTrusted(true);
    // All three launch with false, in the background, so that the first check below really has no
    // frontmost application.
    auto notes = apps.launch(sim::AppSpec{"com.apple.Notes", "Notes", {}, false});
    auto mail = apps.launch(sim::AppSpec{"com.apple.mail", "Mail", {}, false});
    auto bare = apps.launch(sim::AppSpec{"com.example.bare", "Bare", {}, false});
    auto notesField = world.makeElement({});
    auto mailField = world.makeElement({});
    // Focus is kept per application and set here while neither is in front; activating one later
    // only selects whose element is answered.
    world.setFocusedElement(notes, notesField);
    world.setFocusedElement(mail, mailField);

    EXPECT_EQ(focusedElement(), nullptr) << "no frontmost application";
    apps.activate(notes);
    EXPECT_EQ(focusedElement(), notesField);
    apps.activate(mail);
    EXPECT_EQ(focusedElement(), mailField);
    apps.activate(bare);
    EXPECT_EQ(focusedElement(), nullptr) << "an application without a focused element";

    apps.activate(mail);
    // Mail stays frontmost, so the nullptr that follows comes from the lost focus and not from a
    // change of application.
    world.setFocusedElement(mail, nullptr);
    EXPECT_EQ(focusedElement(), nullptr) << "focus taken away";

    // Mail has no focused element at this point, so the answer can only come from the override. It
    // is a boolean, which focusedElement() would turn into nullptr, hence the direct call.
    world.setFocusedValueOverride(AttributeValue{true});
    auto value = platform::accessibility().copyAttributeValue(platform::accessibility().systemWideElement(), kFocused);
    ASSERT_TRUE(value);
    EXPECT_TRUE(same(*value, AttributeValue{true})) << "the override answers whatever it holds";
    world.setFocusedValueOverride(std::nullopt);
    // The field given to Notes at the start is still its focus, after other activations and an
    // override.
    apps.activate(notes);
    EXPECT_EQ(focusedElement(), notesField);
}

TEST(Accessibility, AttributesComeBackAsTheyWereSet) {
    sim::Desktop desktop;
    auto& world = desktop.accessibility();
    world.setTrusted(true);
    // Made before the table because both AXChildren and AXParent refer to it; its role is read
    // back through the element at the end.
    auto parent = world.makeElement({{{"AXRole", text("AXGroup")}}});
    const std::vector<std::pair<const char*, AttributeValue>> attributes = {
        {"AXTitle", text("Search")},
        {"AXHelp", text("")},
        {"AXValue", AttributeValue{2.5}},
        {"AXFocused", AttributeValue{false}},
        {"AXPosition", AttributeValue{platform::Point{10, 20}}},
        {"AXSize", AttributeValue{platform::Size{300, 24}}},
        {"AXChildren",
         AttributeValue{std::vector<AttributeValue>{text("a"), AttributeValue{1.0}, AttributeValue{parent}}}},
        {"AXParent", AttributeValue{parent}},
        {"AXURL", AttributeValue{platform::OtherAttributeValue{"CFURL"}}},
    };
    sim::ElementSpec spec;
    // Copies each value, so the table stays whole as the expected side after the spec is moved
    // into the element.
    for (const auto& [name, value] : attributes) spec.attributes.emplace(name, value);
    auto element = world.makeElement(std::move(spec));
    auto& ax = platform::accessibility();

    for (const auto& [name, expected] : attributes) {
        auto value = ax.copyAttributeValue(element, name);
        // Asserted rather than expected, since the next line dereferences the value.
        ASSERT_TRUE(value) << name;
        EXPECT_TRUE(same(*value, expected)) << name;
    }
    // An element value is a live element: its own attributes can be read in turn.
    auto parentValue = ax.copyAttributeValue(element, "AXParent");
    // Checks both the answer and its type before the double dereference below.
    ASSERT_TRUE(parentValue && parentValue->asElement());
    auto role = ax.copyAttributeValue(*parentValue->asElement(), "AXRole");
    ASSERT_TRUE(role && role->asString());
    EXPECT_EQ(*role->asString(), "AXGroup");

    // From here on the questions have no answer though trust is granted: each must give an empty
    // result, even for a null element.
    EXPECT_FALSE(ax.copyAttributeValue(element, "AXDescription")) << "an attribute it lacks";
    EXPECT_FALSE(ax.copyAttributeValue(element, "axtitle")) << "names are exact";
    EXPECT_FALSE(ax.copyAttributeValue(nullptr, "AXTitle"));
    EXPECT_FALSE(ax.copyAttributeValue(ax.systemWideElement(), "AXTitle"));
    EXPECT_FALSE(ax.copyAttributeValue(element, kFocused)) << "only the system-wide element answers focus";
    EXPECT_EQ(ax.systemWideElement(), ax.systemWideElement()) << "one system-wide element";
}

// The expected totals are running ones: 1 after the trust question, 2 after the system-wide
// element, 4 after two refused copies, 5 after one with trust.
TEST(Accessibility, EveryCallIsCounted) {
    sim::Desktop desktop;
    auto& world = desktop.accessibility();
    auto& ax = platform::accessibility();
    // Fetching the interface itself with platform::accessibility() has not counted.
    EXPECT_EQ(world.callCount(), 0u);
    ax.isProcessTrusted();
    EXPECT_EQ(world.callCount(), 1u);
    // Kept in a variable because asking for it counts: fetched anew inside the copy below, it
    // would make the next total 5 instead of 4.
    auto systemWide = ax.systemWideElement();
    EXPECT_EQ(world.callCount(), 2u);
    ax.copyAttributeValue(systemWide, kFocused);  // refused: no trust
    ax.copyAttributeValue(nullptr, "AXRole");
    EXPECT_EQ(world.callCount(), 4u) << "failed copies count too";
    world.setTrusted(true);
    world.makeElement({});
    world.setFocusedElement(1, nullptr);
    EXPECT_EQ(world.callCount(), 4u) << "setting up the world is no call";
    ax.copyAttributeValue(systemWide, kFocused);
    EXPECT_EQ(world.callCount(), 5u);
}

}  // namespace

namespace {

// The focus observer hears a new focused element of the frontmost application, while trusted.
TEST(Accessibility, TheFocusObserverHearsTheFrontmostApplicationsFocusMoves) {
    sim::Desktop desktop;
    auto& world = desktop.accessibility();
    auto& workspace = desktop.workspace();
    const auto front = workspace.launch(sim::AppSpec{"com.apple.TextEdit", "TextEdit", {}, true});
    const auto behind = workspace.launch(sim::AppSpec{"com.apple.Notes", "Notes", {}, false});
    world.setTrusted(true);
    int heard = 0;
    platform::ObservationRef observation = platform::accessibility().observeFocusedElement([&] { ++heard; });
    ASSERT_TRUE(observation);

    const auto field = world.makeElement({});
    struct Step {
        const char* what;
        std::function<void()> change;
        int heard;
    };
    const Step steps[] = {
        {"a new element in front", [&] { world.setFocusedElement(front, field); }, 1},
        {"the same element again", [&] { world.setFocusedElement(front, field); }, 0},
        {"no element", [&] { world.setFocusedElement(front, nullptr); }, 1},
        {"an application behind", [&] { world.setFocusedElement(behind, world.makeElement({})); }, 0},
        {"without trust",
         [&] {
             world.setTrusted(false);
             world.setFocusedElement(front, world.makeElement({}));
             world.setTrusted(true);
         },
         0},
        {"the handle gone",
         [&] {
             world.setFocusedElement(front, world.makeElement({}));
             observation.reset();
         },
         0},
    };
    for (const Step& step : steps) {
        heard = 0;
        step.change();
        desktop.runDue();
        EXPECT_EQ(heard, step.heard) << step.what;
    }
}

}  // namespace

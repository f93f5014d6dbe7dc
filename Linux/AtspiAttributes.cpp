// The attributes of AT-SPI elements under the platform's names: one reader per attribute, in a
// table, and AT-SPI's roles translated to the platform's.
#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "Linux/AtspiElement.h"

namespace linuxdesktop {

namespace {
struct RoleEntry {
    AtspiRole role;
    const char* axRole;
    const char* axSubrole;  // or null
};

// AT-SPI roles and the AX roles (and subroles) of the same kind of element.
constexpr RoleEntry kRoles[] = {
    {ATSPI_ROLE_ENTRY, "AXTextField", nullptr},
    {ATSPI_ROLE_PASSWORD_TEXT, "AXTextField", "AXSecureTextField"},
    {ATSPI_ROLE_TEXT, "AXTextField", nullptr},
    {ATSPI_ROLE_DOCUMENT_TEXT, "AXTextArea", nullptr},
    {ATSPI_ROLE_PARAGRAPH, "AXTextArea", nullptr},
    {ATSPI_ROLE_TERMINAL, "AXTextArea", nullptr},
    {ATSPI_ROLE_EDITBAR, "AXTextField", nullptr},
    {ATSPI_ROLE_LABEL, "AXStaticText", nullptr},
    {ATSPI_ROLE_STATIC, "AXStaticText", nullptr},
    {ATSPI_ROLE_CAPTION, "AXStaticText", nullptr},
    {ATSPI_ROLE_PUSH_BUTTON, "AXButton", nullptr},
    {ATSPI_ROLE_TOGGLE_BUTTON, "AXCheckBox", "AXToggle"},
    {ATSPI_ROLE_CHECK_BOX, "AXCheckBox", nullptr},
    {ATSPI_ROLE_RADIO_BUTTON, "AXRadioButton", nullptr},
    {ATSPI_ROLE_COMBO_BOX, "AXComboBox", nullptr},
    {ATSPI_ROLE_LIST, "AXList", nullptr},
    {ATSPI_ROLE_LIST_BOX, "AXList", nullptr},
    {ATSPI_ROLE_LIST_ITEM, "AXStaticText", nullptr},
    {ATSPI_ROLE_MENU_BAR, "AXMenuBar", nullptr},
    {ATSPI_ROLE_MENU, "AXMenu", nullptr},
    {ATSPI_ROLE_POPUP_MENU, "AXMenu", nullptr},
    {ATSPI_ROLE_MENU_ITEM, "AXMenuItem", nullptr},
    {ATSPI_ROLE_CHECK_MENU_ITEM, "AXMenuItem", nullptr},
    {ATSPI_ROLE_RADIO_MENU_ITEM, "AXMenuItem", nullptr},
    {ATSPI_ROLE_FRAME, "AXWindow", "AXStandardWindow"},
    {ATSPI_ROLE_WINDOW, "AXWindow", nullptr},
    {ATSPI_ROLE_DIALOG, "AXWindow", "AXDialog"},
    {ATSPI_ROLE_ALERT, "AXWindow", "AXDialog"},
    {ATSPI_ROLE_FILE_CHOOSER, "AXWindow", "AXDialog"},
    {ATSPI_ROLE_SCROLL_BAR, "AXScrollBar", nullptr},
    {ATSPI_ROLE_SCROLL_PANE, "AXScrollArea", nullptr},
    {ATSPI_ROLE_SLIDER, "AXSlider", nullptr},
    {ATSPI_ROLE_SPIN_BUTTON, "AXIncrementor", nullptr},
    {ATSPI_ROLE_TABLE, "AXTable", nullptr},
    {ATSPI_ROLE_TREE_TABLE, "AXOutline", nullptr},
    {ATSPI_ROLE_TREE, "AXOutline", nullptr},
    {ATSPI_ROLE_TABLE_CELL, "AXCell", nullptr},
    {ATSPI_ROLE_TABLE_ROW, "AXRow", nullptr},
    {ATSPI_ROLE_TOOL_BAR, "AXToolbar", nullptr},
    {ATSPI_ROLE_PAGE_TAB_LIST, "AXTabGroup", nullptr},
    {ATSPI_ROLE_PAGE_TAB, "AXRadioButton", "AXTabButton"},
    {ATSPI_ROLE_IMAGE, "AXImage", nullptr},
    {ATSPI_ROLE_ICON, "AXImage", nullptr},
    {ATSPI_ROLE_LINK, "AXLink", nullptr},
    {ATSPI_ROLE_HEADING, "AXHeading", nullptr},
    {ATSPI_ROLE_APPLICATION, "AXApplication", nullptr},
    {ATSPI_ROLE_PROGRESS_BAR, "AXProgressIndicator", nullptr},
    {ATSPI_ROLE_SPLIT_PANE, "AXSplitGroup", nullptr},
    {ATSPI_ROLE_PANEL, "AXGroup", nullptr},
    {ATSPI_ROLE_FILLER, "AXGroup", nullptr},
    {ATSPI_ROLE_DOCUMENT_WEB, "AXWebArea", nullptr},
};

std::optional<platform::AttributeValue> textValue(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    return platform::AttributeValue{std::move(*text)};
}

bool isWindowRole(std::uint32_t role) {
    return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG ||
           role == ATSPI_ROLE_ALERT || role == ATSPI_ROLE_FILE_CHOOSER;
}

// Elements in an array value (children) at most: a huge table must not stall the caller.
constexpr int kMaxChildren = 256;
}  // namespace

AxRole axRoleOfAtspi(int atspiRole, bool isMultiLine) {
    const auto role = static_cast<AtspiRole>(atspiRole);
    if ((role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_ENTRY) && isMultiLine) return AxRole{"AXTextArea", std::nullopt};
    for (const RoleEntry& entry : kRoles) {
        if (entry.role != role) continue;
        return AxRole{entry.axRole, entry.axSubrole ? std::optional<std::string>(entry.axSubrole) : std::nullopt};
    }
    gchar* name = atspi_role_get_name(role);
    AxRole unmapped{name ? name : "unknown", std::nullopt};
    g_free(name);
    return unmapped;
}

using Element = AtspiAccessibility::AtspiElement;
using Value = std::optional<platform::AttributeValue>;

// The readers of the attribute table: each reads one attribute of an element, with the error of
// its call in `error`.
struct AtspiAccessibility::AttributeReaders {
    static platform::ElementRef at(const Element& element, GVariant* reference) {
        auto found = atspi::referenceOf(reference);
        if (!found) return nullptr;
        return wrap(element.bus, Reference{found->first, found->second});
    }

    static Value role(AtspiAccessibility&, const Element& element, GError** error) {
        auto ax = element.axRole(error);
        if (!ax) return std::nullopt;
        return platform::AttributeValue{ax->role};
    }
    static Value subrole(AtspiAccessibility&, const Element& element, GError** error) {
        auto ax = element.axRole(error);
        if (!ax || !ax->subrole) return std::nullopt;
        return platform::AttributeValue{*ax->subrole};
    }
    static Value roleDescription(AtspiAccessibility&, const Element& element, GError** error) {
        return textValue(element.text("GetLocalizedRoleName", error));
    }
    static Value title(AtspiAccessibility&, const Element& element, GError** error) {
        return textValue(element.textProperty("Name", error));
    }
    static Value description(AtspiAccessibility&, const Element& element, GError** error) {
        return textValue(element.textProperty("Description", error));
    }
    static Value placeholder(AtspiAccessibility&, const Element& element, GError** error) {
        return textValue(element.objectAttribute("placeholder-text", error));
    }
    // Toolkits that expose a tooltip apart from the description do it as an attribute.
    static Value help(AtspiAccessibility&, const Element& element, GError** error) {
        return textValue(element.objectAttribute("tooltip", error));
    }
    // AccessibleId is recent; toolkits before it gave an "id" object attribute.
    static Value identifier(AtspiAccessibility&, const Element& element, GError** error) {
        std::optional<std::string> found = element.textProperty("AccessibleId", nullptr);
        if (!found) found = element.objectAttribute("id", error);
        return textValue(std::move(found));
    }
    static Value parent(AtspiAccessibility&, const Element& element, GError** error) {
        auto parent = element.property("Parent", error);
        platform::ElementRef found = parent ? at(element, parent.get()) : nullptr;
        if (!found) return std::nullopt;
        // The desktop above an application is not an element an application has.
        const auto& parentElement = static_cast<const Element&>(*found);
        if (parentElement.reference.busName == atspi::kRegistry ||
            parentElement.role(nullptr) == std::optional<std::uint32_t>(ATSPI_ROLE_DESKTOP_FRAME)) {
            return std::nullopt;
        }
        return platform::AttributeValue{std::move(found)};
    }
    static Value window(AtspiAccessibility&, const Element& element, GError** error) {
        platform::ElementRef current = wrap(element.bus, element.reference);
        for (int depth = 0; current && depth < 64; ++depth) {
            const auto& currentElement = static_cast<const Element&>(*current);
            std::optional<std::uint32_t> currentRole = currentElement.role(error);
            if (!currentRole || *currentRole == ATSPI_ROLE_DESKTOP_FRAME || *currentRole == ATSPI_ROLE_APPLICATION) {
                return std::nullopt;
            }
            if (isWindowRole(*currentRole)) return platform::AttributeValue{std::move(current)};
            auto parent = currentElement.property("Parent", error);
            current = parent ? at(element, parent.get()) : nullptr;
        }
        return std::nullopt;
    }
    static Value children(AtspiAccessibility&, const Element& element, GError** error) {
        auto reply = atspi::adopt(element.call(atspi::kAccessible, "GetChildren", nullptr, "(a(so))", error));
        if (!reply) return std::nullopt;
        std::vector<platform::AttributeValue> children;
        auto array = atspi::adopt(g_variant_get_child_value(reply.get(), 0));
        const gsize count = std::min<gsize>(g_variant_n_children(array.get()), kMaxChildren);
        for (gsize i = 0; i < count; ++i) {
            auto child = atspi::adopt(g_variant_get_child_value(array.get(), i));
            if (platform::ElementRef found = at(element, child.get())) {
                children.push_back(platform::AttributeValue{std::move(found)});
            }
        }
        return platform::AttributeValue{std::move(children)};
    }
    template <AtspiStateType state>
    static Value hasState(AtspiAccessibility&, const Element& element, GError** error) {
        std::optional<std::uint64_t> states = element.states(error);
        if (!states) return std::nullopt;
        return platform::AttributeValue{(*states & (std::uint64_t{1} << state)) != 0};
    }
    template <bool isPosition>
    static Value extents(AtspiAccessibility&, const Element& element, GError** error) {
        auto reply = atspi::adopt(element.call(atspi::kComponent, "GetExtents",
                                               g_variant_new("(u)", ATSPI_COORD_TYPE_SCREEN), "((iiii))", error));
        if (!reply) return std::nullopt;
        std::int32_t x = 0;
        std::int32_t y = 0;
        std::int32_t width = 0;
        std::int32_t height = 0;
        g_variant_get(reply.get(), "((iiii))", &x, &y, &width, &height);
        if (isPosition)
            return platform::AttributeValue{platform::Point{static_cast<double>(x), static_cast<double>(y)}};
        return platform::AttributeValue{platform::Size{static_cast<double>(width), static_cast<double>(height)}};
    }
    // Not an attribute of the platform's: how the system-wide element finds the focused
    // application.
    static Value application(AtspiAccessibility&, const Element& element, GError** error) {
        auto reply = atspi::adopt(element.call(atspi::kAccessible, "GetApplication", nullptr, "((so))", error));
        if (!reply) return std::nullopt;
        auto reference = atspi::adopt(g_variant_get_child_value(reply.get(), 0));
        platform::ElementRef found = at(element, reference.get());
        if (!found) return std::nullopt;
        return platform::AttributeValue{std::move(found)};
    }
    // An application's focused element: the focus, when it is in that application.
    static Value focusedUIElement(AtspiAccessibility& accessibility, const Element& element, GError**) {
        platform::ElementRef focused = accessibility.focusedElement();
        if (!focused || static_cast<const Element&>(*focused).reference.busName != element.reference.busName) {
            return std::nullopt;
        }
        return platform::AttributeValue{std::move(focused)};
    }
};

namespace {
using Readers = AtspiAccessibility::AttributeReaders;
struct AttributeEntry {
    std::string_view name;
    Value (*read)(AtspiAccessibility&, const Element&, GError**);
};
constexpr std::string_view kApplicationAttribute = "AXApplication";
constexpr AttributeEntry kAttributes[] = {
    {platform::ax::role, &Readers::role},
    {platform::ax::subrole, &Readers::subrole},
    {platform::ax::roleDescription, &Readers::roleDescription},
    {platform::ax::title, &Readers::title},
    {platform::ax::description, &Readers::description},
    {platform::ax::placeholderValue, &Readers::placeholder},
    {platform::ax::help, &Readers::help},
    {platform::ax::identifier, &Readers::identifier},
    {platform::ax::parent, &Readers::parent},
    {platform::ax::window, &Readers::window},
    {platform::ax::topLevelUIElement, &Readers::window},
    {platform::ax::children, &Readers::children},
    {platform::ax::enabled, &Readers::hasState<ATSPI_STATE_ENABLED>},
    {platform::ax::focused, &Readers::hasState<ATSPI_STATE_FOCUSED>},
    {platform::ax::position, &Readers::extents<true>},
    {platform::ax::size, &Readers::extents<false>},
    {kApplicationAttribute, &Readers::application},
    {platform::ax::focusedUIElement, &Readers::focusedUIElement},
};
}  // namespace

std::optional<platform::AttributeValue> AtspiAccessibility::systemWideAttribute(std::string_view attribute) {
    if (attribute != platform::ax::focusedUIElement && attribute != platform::ax::focusedApplication) {
        return std::nullopt;
    }
    platform::ElementRef focused = focusedElement();
    if (!focused) return std::nullopt;
    if (attribute == platform::ax::focusedUIElement) return platform::AttributeValue{std::move(focused)};
    return elementAttribute(static_cast<const Element&>(*focused), kApplicationAttribute);
}

std::optional<platform::AttributeValue> AtspiAccessibility::elementAttribute(const AtspiElement& element,
                                                                             std::string_view attribute) {
    const auto* entry = std::find_if(std::begin(kAttributes), std::end(kAttributes),
                                     [&](const AttributeEntry& one) { return one.name == attribute; });
    if (entry == std::end(kAttributes)) return std::nullopt;
    GError* error = nullptr;
    Value value = entry->read(*this, element, &error);
    if (error != nullptr) {
        std::lock_guard lock(mutex_);
        noteCallFailure(element.bus, std::string(attribute).c_str(), error);
        g_clear_error(&error);
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    noteSuccess();
    return value;
}

}  // namespace linuxdesktop

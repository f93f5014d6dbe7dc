#include "Linux/AtspiAccessibility.h"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <array>
#include <cstdio>
#include <typeinfo>
#include <utility>
#include <vector>

namespace linuxdesktop {

namespace {
// Trust as read a moment ago serves attribute reads: the agent reads eight in a row.
constexpr auto kTrustFreshFor = std::chrono::milliseconds(500);
// Elements in an array value (children) at most: a huge table must not stall the caller.
constexpr int kMaxChildren = 256;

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

std::optional<std::string> adoptText(gchar* text) {
    if (text == nullptr) return std::nullopt;
    std::string copy(text);
    g_free(text);
    if (copy.empty()) return std::nullopt;
    return copy;
}

std::optional<platform::AttributeValue> textValue(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    return platform::AttributeValue{std::move(*text)};
}

// One object attribute ("placeholder-text", "id"), absent when empty.
std::optional<std::string> objectAttribute(AtspiAccessible* accessible, const char* name, GError** error) {
    GHashTable* attributes = atspi_accessible_get_attributes(accessible, error);
    if (attributes == nullptr) return std::nullopt;
    std::optional<std::string> value;
    if (const auto* found = static_cast<const gchar*>(g_hash_table_lookup(attributes, name));
        found != nullptr && *found != '\0') {
        value = found;
    }
    g_hash_table_unref(attributes);
    return value;
}

bool hasState(AtspiAccessible* accessible, AtspiStateType state) {
    AtspiStateSet* states = atspi_accessible_get_state_set(accessible);
    if (states == nullptr) return false;
    const bool has = atspi_state_set_contains(states, state) != FALSE;
    g_object_unref(states);
    return has;
}

bool isWindowRole(AtspiRole role) {
    return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG ||
           role == ATSPI_ROLE_ALERT || role == ATSPI_ROLE_FILE_CHOOSER;
}

GDBusConnection* sessionBus() {
    // Kept for the process: GIO shares it anyway.
    static GDBusConnection* const bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return bus;
}

// org.a11y.Status IsEnabled; absent when the accessibility bus's launcher does not answer.
std::optional<bool> readIsEnabled(GDBusConnection* bus, int timeoutMs, std::string* failure) {
    if (bus == nullptr) {
        if (failure) *failure = "no session bus";
        return std::nullopt;
    }
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"),
                                    G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &error);
    if (reply == nullptr) {
        if (failure) *failure = error ? error->message : "no answer";
        g_clear_error(&error);
        return std::nullopt;
    }
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    std::optional<bool> enabled;
    if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_BOOLEAN)) enabled = g_variant_get_boolean(boxed) != FALSE;
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return enabled;
}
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

// An element: an AT-SPI accessible, or the system-wide element (none).
class AtspiAccessibility::AtspiElement final : public platform::Element {
public:
    explicit AtspiElement(AtspiAccessible* accessible) : accessible(accessible) {}
    ~AtspiElement() override {
        if (accessible != nullptr) g_object_unref(accessible);
    }
    AtspiElement(const AtspiElement&) = delete;
    AtspiElement& operator=(const AtspiElement&) = delete;
    AtspiAccessible* const accessible;  // owned; null for the system-wide element
};

AtspiAccessibility::AtspiAccessibility() {
    atspi_init();
    atspi_set_timeout(static_cast<int>(callTimeout.count()), static_cast<int>(callTimeout.count() * 5));
    systemWide_ = std::make_shared<const AtspiElement>(nullptr);
    registerListeners();
}

AtspiAccessibility::~AtspiAccessibility() {
    std::lock_guard lock(mutex_);
    if (listener_ != nullptr) {
        atspi_event_listener_deregister(listener_, "object:state-changed:focused", nullptr);
        g_object_unref(listener_);
    }
    if (focused_ != nullptr) g_object_unref(focused_);
}

std::optional<std::string> AtspiAccessibility::probe() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::string text = std::string("no session bus (") + (error ? error->message : "none") +
                           "): start the session under a D-Bus session bus (dbus-run-session)";
        g_clear_error(&error);
        return text;
    }
    std::string failure;
    std::optional<bool> enabled = readIsEnabled(bus, static_cast<int>(callTimeout.count() * 5), &failure);
    g_object_unref(bus);
    if (!enabled) {
        return "the accessibility bus does not answer (" + failure +
               "): install at-spi2-core and start /usr/libexec/at-spi-bus-launcher";
    }
    return std::nullopt;
}

void AtspiAccessibility::registerListeners() {
    std::lock_guard lock(mutex_);
    if (listener_ == nullptr) listener_ = atspi_event_listener_new(&AtspiAccessibility::onFocusEvent, this, nullptr);
    GError* error = nullptr;
    if (!atspi_event_listener_register(listener_, "object:state-changed:focused", &error)) {
        noteFailure("listening to focus events", error);
        g_clear_error(&error);
    }
}

void AtspiAccessibility::onFocusEvent(AtspiEvent* event, void* self) {
    auto& accessibility = *static_cast<AtspiAccessibility*>(self);
    {
        std::lock_guard lock(accessibility.mutex_);
        if (event->source != nullptr) {
            if (event->detail1 != 0) {
                if (accessibility.focused_ != nullptr) g_object_unref(accessibility.focused_);
                accessibility.focused_ = static_cast<AtspiAccessible*>(g_object_ref(event->source));
            } else if (event->source == accessibility.focused_) {
                // The focus left the element and has not arrived anywhere yet.
                g_object_unref(accessibility.focused_);
                accessibility.focused_ = nullptr;
            }
        }
    }
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

void AtspiAccessibility::noteFailure(const char* what, const void* error) {
    const auto* gerror = static_cast<const GError*>(error);
    // A missing attribute or a gone element is an answer; a bus that does not answer is not.
    const bool isGone = gerror != nullptr && (g_error_matches(gerror, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
                                              g_error_matches(gerror, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED) ||
                                              g_error_matches(gerror, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                                              g_error_matches(gerror, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT));
    if (!isGone || reportedGone_) return;
    reportedGone_ = true;
    std::fprintf(stderr, "The accessibility bus does not answer (%s: %s); locations are unavailable until it is back\n",
                 what, gerror->message);
}

void AtspiAccessibility::noteSuccess() {
    if (!reportedGone_) return;
    reportedGone_ = false;
    std::fprintf(stderr, "The accessibility bus answers again\n");
}

bool AtspiAccessibility::isProcessTrusted() {
    std::string failure;
    std::optional<bool> enabled = readIsEnabled(sessionBus(), static_cast<int>(callTimeout.count()), &failure);
    std::lock_guard lock(mutex_);
    trust_ = enabled.value_or(false);
    trustReadAt_ = std::chrono::steady_clock::now();
    return *trust_;
}

platform::ElementRef AtspiAccessibility::systemWideElement() { return systemWide_; }

platform::ElementRef AtspiAccessibility::wrap(AtspiAccessible* accessible) {
    if (accessible == nullptr) return nullptr;
    return std::make_shared<const AtspiElement>(accessible);
}

platform::ElementRef AtspiAccessibility::focusedElement() {
    std::lock_guard lock(mutex_);
    if (focused_ == nullptr) {
        // No focus event since the start: the focus may have been in place before it.
        focused_ = searchFocus();
    }
    if (focused_ == nullptr) return nullptr;
    return wrap(static_cast<AtspiAccessible*>(g_object_ref(focused_)));
}

AtspiAccessible* AtspiAccessibility::searchFocus() {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (desktop == nullptr) return nullptr;
    AtspiAccessible* found = nullptr;
    GError* error = nullptr;
    const int applications = atspi_accessible_get_child_count(desktop, &error);
    for (int a = 0; a < applications && found == nullptr && error == nullptr; ++a) {
        AtspiAccessible* application = atspi_accessible_get_child_at_index(desktop, a, nullptr);
        if (application == nullptr) continue;
        const int windows = atspi_accessible_get_child_count(application, nullptr);
        for (int w = 0; w < windows && found == nullptr; ++w) {
            AtspiAccessible* window = atspi_accessible_get_child_at_index(application, w, nullptr);
            if (window == nullptr) continue;
            AtspiCollection* collection =
                hasState(window, ATSPI_STATE_ACTIVE) ? atspi_accessible_get_collection_iface(window) : nullptr;
            if (collection != nullptr) {
                GArray* wanted = g_array_new(FALSE, FALSE, sizeof(AtspiStateType));
                AtspiStateType focusedState = ATSPI_STATE_FOCUSED;
                g_array_append_val(wanted, focusedState);
                AtspiStateSet* states = atspi_state_set_new(wanted);
                AtspiMatchRule* rule = atspi_match_rule_new(
                    states, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
                    ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE, FALSE);
                GArray* matches = atspi_collection_get_matches(collection, rule, ATSPI_Collection_SORT_ORDER_CANONICAL,
                                                               1, TRUE, nullptr);
                if (matches != nullptr) {
                    if (matches->len > 0) found = g_array_index(matches, AtspiAccessible*, 0);
                    for (guint i = found ? 1 : 0; i < matches->len; ++i) {
                        g_object_unref(g_array_index(matches, AtspiAccessible*, i));
                    }
                    g_array_free(matches, TRUE);
                }
                g_object_unref(rule);
                g_object_unref(states);
                g_array_free(wanted, TRUE);
                g_object_unref(collection);
            }
            g_object_unref(window);
        }
        g_object_unref(application);
    }
    if (error != nullptr) {
        noteFailure("looking for the focus", error);
        g_clear_error(&error);
    }
    g_object_unref(desktop);
    return found;
}

std::optional<platform::AttributeValue> AtspiAccessibility::copyAttributeValue(const platform::ElementRef& element,
                                                                               std::string_view attribute) {
    const platform::Element* given = element.get();
    if (given == nullptr || typeid(*given) != typeid(AtspiElement)) return std::nullopt;
    bool isFresh = false;
    bool isTrusted = false;
    {
        std::lock_guard lock(mutex_);
        isFresh = trust_ && std::chrono::steady_clock::now() - trustReadAt_ < kTrustFreshFor;
        isTrusted = trust_.value_or(false);
    }
    // Without trust the applications expose nothing: absent, as the platform answers.
    if (!isFresh) isTrusted = isProcessTrusted();
    if (!isTrusted) return std::nullopt;
    std::lock_guard lock(mutex_);
    AtspiAccessible* accessible = static_cast<const AtspiElement*>(given)->accessible;
    if (accessible == nullptr) return systemWideAttribute(attribute);
    return elementAttribute(accessible, attribute);
}

std::optional<platform::AttributeValue> AtspiAccessibility::systemWideAttribute(std::string_view attribute) {
    if (attribute == "AXFocusedUIElement") {
        platform::ElementRef focused = focusedElement();
        if (!focused) return std::nullopt;
        return platform::AttributeValue{std::move(focused)};
    }
    if (attribute == "AXFocusedApplication") {
        platform::ElementRef focused = focusedElement();
        if (!focused) return std::nullopt;
        GError* error = nullptr;
        AtspiAccessible* application =
            atspi_accessible_get_application(static_cast<const AtspiElement*>(focused.get())->accessible, &error);
        if (application == nullptr) {
            noteFailure("AXFocusedApplication", error);
            g_clear_error(&error);
            return std::nullopt;
        }
        noteSuccess();
        return platform::AttributeValue{wrap(application)};
    }
    return std::nullopt;
}

std::optional<platform::AttributeValue> AtspiAccessibility::elementAttribute(AtspiAccessible* accessible,
                                                                             std::string_view attribute) {
    GError* error = nullptr;
    std::optional<platform::AttributeValue> value;
    auto role = [&]() -> std::optional<AxRole> {
        const AtspiRole atspiRole = atspi_accessible_get_role(accessible, &error);
        if (error != nullptr) return std::nullopt;
        return axRoleOfAtspi(atspiRole, hasState(accessible, ATSPI_STATE_MULTI_LINE));
    };
    if (attribute == "AXRole") {
        if (auto ax = role()) value = platform::AttributeValue{ax->role};
    } else if (attribute == "AXSubrole") {
        if (auto ax = role(); ax && ax->subrole) value = platform::AttributeValue{*ax->subrole};
    } else if (attribute == "AXRoleDescription") {
        value = textValue(adoptText(atspi_accessible_get_localized_role_name(accessible, &error)));
    } else if (attribute == "AXTitle") {
        value = textValue(adoptText(atspi_accessible_get_name(accessible, &error)));
    } else if (attribute == "AXDescription") {
        value = textValue(adoptText(atspi_accessible_get_description(accessible, &error)));
    } else if (attribute == "AXPlaceholderValue") {
        value = textValue(objectAttribute(accessible, "placeholder-text", &error));
    } else if (attribute == "AXHelp") {
        // Toolkits that expose a tooltip apart from the description do it as an attribute.
        value = textValue(objectAttribute(accessible, "tooltip", &error));
    } else if (attribute == "AXIdentifier") {
        std::optional<std::string> identifier = adoptText(atspi_accessible_get_accessible_id(accessible, &error));
        if (!identifier && error == nullptr) identifier = objectAttribute(accessible, "id", &error);
        value = textValue(std::move(identifier));
    } else if (attribute == "AXParent") {
        AtspiAccessible* parent = atspi_accessible_get_parent(accessible, &error);
        // The desktop above an application is not an element an application has.
        if (parent != nullptr && atspi_accessible_get_role(parent, nullptr) == ATSPI_ROLE_DESKTOP_FRAME) {
            g_object_unref(parent);
            parent = nullptr;
        }
        if (parent != nullptr) value = platform::AttributeValue{wrap(parent)};
    } else if (attribute == "AXWindow" || attribute == "AXTopLevelUIElement") {
        AtspiAccessible* current = static_cast<AtspiAccessible*>(g_object_ref(accessible));
        for (int depth = 0; current != nullptr && depth < 64; ++depth) {
            const AtspiRole currentRole = atspi_accessible_get_role(current, &error);
            if (error != nullptr || currentRole == ATSPI_ROLE_DESKTOP_FRAME || currentRole == ATSPI_ROLE_APPLICATION)
                break;
            if (isWindowRole(currentRole)) {
                value = platform::AttributeValue{wrap(current)};
                current = nullptr;
                break;
            }
            AtspiAccessible* parent = atspi_accessible_get_parent(current, &error);
            g_object_unref(current);
            current = parent;
        }
        if (current != nullptr) g_object_unref(current);
    } else if (attribute == "AXChildren") {
        const int count = atspi_accessible_get_child_count(accessible, &error);
        std::vector<platform::AttributeValue> children;
        for (int i = 0; i < count && i < kMaxChildren && error == nullptr; ++i) {
            if (AtspiAccessible* child = atspi_accessible_get_child_at_index(accessible, i, &error)) {
                children.push_back(platform::AttributeValue{wrap(child)});
            }
        }
        if (error == nullptr) value = platform::AttributeValue{std::move(children)};
    } else if (attribute == "AXEnabled") {
        value = platform::AttributeValue{hasState(accessible, ATSPI_STATE_ENABLED)};
    } else if (attribute == "AXFocused") {
        value = platform::AttributeValue{hasState(accessible, ATSPI_STATE_FOCUSED)};
    } else if (attribute == "AXPosition" || attribute == "AXSize") {
        if (AtspiComponent* component = atspi_accessible_get_component_iface(accessible)) {
            if (AtspiRect* extents = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error)) {
                if (attribute == "AXPosition") {
                    value = platform::AttributeValue{
                        platform::Point{static_cast<double>(extents->x), static_cast<double>(extents->y)}};
                } else {
                    value = platform::AttributeValue{
                        platform::Size{static_cast<double>(extents->width), static_cast<double>(extents->height)}};
                }
                g_free(extents);
            }
            g_object_unref(component);
        }
    } else if (attribute == "AXFocusedUIElement") {
        // An application's focused element: the focus, when it is in that application.
        platform::ElementRef focused = focusedElement();
        if (focused) {
            AtspiAccessible* focusedApplication =
                atspi_accessible_get_application(static_cast<const AtspiElement*>(focused.get())->accessible, &error);
            AtspiAccessible* ownApplication = atspi_accessible_get_application(accessible, nullptr);
            if (focusedApplication != nullptr && focusedApplication == ownApplication) {
                value = platform::AttributeValue{std::move(focused)};
            }
            if (focusedApplication != nullptr) g_object_unref(focusedApplication);
            if (ownApplication != nullptr) g_object_unref(ownApplication);
        }
    }
    if (error != nullptr) {
        noteFailure(std::string(attribute).c_str(), error);
        g_clear_error(&error);
        return std::nullopt;
    }
    noteSuccess();
    return value;
}

}  // namespace linuxdesktop

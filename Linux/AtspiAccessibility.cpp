#include "Linux/AtspiAccessibility.h"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <algorithm>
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
// A bus that could not be joined is tried again at most this often.
constexpr auto kJoinEvery = std::chrono::milliseconds(500);

constexpr const char* kLauncher = "org.a11y.Bus";
constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRegistryPath = "/org/a11y/atspi/registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr const char* kCollection = "org.a11y.atspi.Collection";
constexpr const char* kFocusEvent = "object:state-changed:focused";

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

void unref(GVariant* variant) {
    if (variant != nullptr) g_variant_unref(variant);
}
using Variant = std::unique_ptr<GVariant, decltype(&unref)>;
Variant adopt(GVariant* variant) { return {variant, &unref}; }

std::optional<std::string> nonEmpty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<platform::AttributeValue> textValue(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    return platform::AttributeValue{std::move(*text)};
}

bool isWindowRole(std::uint32_t role) {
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
        g_dbus_connection_call_sync(bus, kLauncher, "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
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

// The accessibility bus's address: AT_SPI_BUS_ADDRESS, else what its launcher says.
std::optional<std::string> accessibilityBusAddress(std::string* failure) {
    if (const char* given = g_getenv("AT_SPI_BUS_ADDRESS"); given != nullptr && *given != '\0') return given;
    if (sessionBus() == nullptr) {
        if (failure) *failure = "no session bus";
        return std::nullopt;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        sessionBus(), kLauncher, "/org/a11y/bus", kLauncher, "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(AtspiAccessibility::callTimeout.count() * 5), nullptr, &error);
    if (reply == nullptr) {
        if (failure) *failure = error ? error->message : "no answer";
        g_clear_error(&error);
        return std::nullopt;
    }
    const gchar* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    std::optional<std::string> found = nonEmpty(address);
    g_variant_unref(reply);
    if (!found && failure) *failure = "the launcher gave no address";
    return found;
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

// An element: an application's object on the accessibility bus it was met on, or the
// system-wide element (no bus).
class AtspiAccessibility::AtspiElement final : public platform::Element {
public:
    AtspiElement() = default;
    AtspiElement(GDBusConnection* bus, Reference reference)
        : bus(static_cast<GDBusConnection*>(g_object_ref(bus))), reference(std::move(reference)) {}
    ~AtspiElement() override {
        if (bus != nullptr) g_object_unref(bus);
    }
    AtspiElement(const AtspiElement&) = delete;
    AtspiElement& operator=(const AtspiElement&) = delete;
    GDBusConnection* const bus = nullptr;  // owned; null for the system-wide element
    const Reference reference{};

    // The AX role, read once per handle: an object keeps its role and whether it is multi-line
    // (the agent reads the role and the subrole of each click's element).
    std::optional<AxRole> axRole(GError** error) const {
        std::lock_guard lock(roleMutex_);
        if (axRole_) return axRole_;
        std::optional<std::uint32_t> atspiRole = role(error);
        if (!atspiRole) return std::nullopt;
        std::optional<std::uint64_t> all = states(error);
        if (!all) return std::nullopt;
        const bool isMultiLine = (*all & (std::uint64_t{1} << ATSPI_STATE_MULTI_LINE)) != 0;
        axRole_ = axRoleOfAtspi(static_cast<int>(*atspiRole), isMultiLine);
        return axRole_;
    }

    // One call on the element's object; null on any error, which is then in `error`.
    GVariant* call(const char* interface, const char* method, GVariant* parameters, const char* replyType,
                   GError** error) const {
        return g_dbus_connection_call_sync(bus, reference.busName.c_str(), reference.path.c_str(), interface, method,
                                           parameters, replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                           G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(callTimeout.count()),
                                           nullptr, error);
    }
    // A property of the Accessible interface, unboxed.
    Variant property(const char* name, GError** error) const {
        auto reply = adopt(
            call("org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kAccessible, name), "(v)", error));
        if (!reply) return adopt(nullptr);
        GVariant* value = nullptr;
        g_variant_get(reply.get(), "(v)", &value);
        return adopt(value);
    }
    std::optional<std::string> text(const char* method, GError** error) const {
        auto reply = adopt(call(kAccessible, method, nullptr, "(s)", error));
        if (!reply) return std::nullopt;
        const gchar* value = nullptr;
        g_variant_get(reply.get(), "(&s)", &value);
        return nonEmpty(value);
    }
    std::optional<std::string> textProperty(const char* name, GError** error) const {
        auto value = property(name, error);
        if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
        return nonEmpty(g_variant_get_string(value.get(), nullptr));
    }
    std::optional<std::uint32_t> role(GError** error) const {
        auto reply = adopt(call(kAccessible, "GetRole", nullptr, "(u)", error));
        if (!reply) return std::nullopt;
        std::uint32_t role = 0;
        g_variant_get(reply.get(), "(u)", &role);
        return role;
    }
    // The state set, absent on error.
    std::optional<std::uint64_t> states(GError** error) const {
        auto reply = adopt(call(kAccessible, "GetState", nullptr, "(au)", error));
        if (!reply) return std::nullopt;
        auto words = adopt(g_variant_get_child_value(reply.get(), 0));
        std::uint64_t states = 0;
        gsize count = 0;
        const auto* values = static_cast<const std::uint32_t*>(g_variant_get_fixed_array(words.get(), &count, 4));
        if (count > 0) states |= values[0];
        if (count > 1) states |= static_cast<std::uint64_t>(values[1]) << 32;
        return states;
    }
    bool hasState(AtspiStateType state, GError** error) const {
        std::optional<std::uint64_t> all = states(error);
        return all && (*all & (std::uint64_t{1} << state)) != 0;
    }
    std::optional<std::string> objectAttribute(const char* name, GError** error) const {
        auto reply = adopt(call(kAccessible, "GetAttributes", nullptr, "(a{ss})", error));
        if (!reply) return std::nullopt;
        auto map = adopt(g_variant_get_child_value(reply.get(), 0));
        const gchar* value = nullptr;
        if (!g_variant_lookup(map.get(), name, "&s", &value)) return std::nullopt;
        return nonEmpty(value);
    }

private:
    mutable std::mutex roleMutex_;
    mutable std::optional<AxRole> axRole_;
};

namespace {
// An object reference (so) of a reply or property; absent for the null object.
std::optional<std::pair<std::string, std::string>> referenceOf(GVariant* value) {
    if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE("(so)"))) return std::nullopt;
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    g_variant_get(value, "(&s&o)", &name, &path);
    if (*name == '\0' || g_strcmp0(path, kNullPath) == 0) return std::nullopt;
    return std::pair<std::string, std::string>(name, path);
}
}  // namespace

AtspiAccessibility::AtspiAccessibility() : systemWide_(std::make_shared<const AtspiElement>()) {
    std::lock_guard lock(mutex_);
    join();
    if (GDBusConnection* session = sessionBus()) {
        launcherWatch_ = g_bus_watch_name_on_connection(
            session, kLauncher, G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
                static_cast<AtspiAccessibility*>(self)->launcherAppeared();
            },
            [](GDBusConnection*, const gchar*, gpointer self) {
                static_cast<AtspiAccessibility*>(self)->launcherVanished();
            },
            this, nullptr);
    }
}

AtspiAccessibility::~AtspiAccessibility() {
    std::lock_guard lock(mutex_);
    if (launcherWatch_ != 0) g_bus_unwatch_name(launcherWatch_);
    leave();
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

void AtspiAccessibility::join() {
    std::lock_guard lock(mutex_);
    if (bus_ != nullptr) return;
    lastJoinAttempt_ = std::chrono::steady_clock::now();
    std::string failure;
    std::optional<std::string> address = accessibilityBusAddress(&failure);
    if (!address) {
        reportGone("no address", failure.c_str());
        return;
    }
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus_ == nullptr) {
        reportGone(address->c_str(), error ? error->message : "cannot connect");
        g_clear_error(&error);
        return;
    }
    // Ours to close: a bus that goes away must not end the process.
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    // Focus events and the registry's leaving are handled on the main context, whichever queue
    // joins.
    g_main_context_push_thread_default(g_main_context_default());
    focusSubscription_ = g_dbus_connection_signal_subscribe(
        bus_, nullptr, "org.a11y.atspi.Event.Object", "StateChanged", nullptr, "focused", G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar*, GVariant* parameters,
           gpointer self) { static_cast<AtspiAccessibility*>(self)->onStateChanged(sender, path, parameters); },
        this, nullptr);
    // The registry tells the applications which events someone listens to; one that restarts
    // has forgotten ours. Telling it again also starts it (the bus starts it on demand).
    registryWatch_ = g_bus_watch_name_on_connection(
        bus_, kRegistry, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
        [](GDBusConnection*, const gchar*, gpointer self) {
            static_cast<AtspiAccessibility*>(self)->registerFocusListener(false);
        },
        this, nullptr);
    g_main_context_pop_thread_default(g_main_context_default());
    registerFocusListener(true);
    noteSuccess();
}

void AtspiAccessibility::leave() {
    std::lock_guard lock(mutex_);
    if (bus_ == nullptr) return;
    if (registryWatch_ != 0) g_bus_unwatch_name(registryWatch_);
    if (focusSubscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, focusSubscription_);
    registryWatch_ = 0;
    focusSubscription_ = 0;
    if (!g_dbus_connection_is_closed(bus_)) g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    bus_ = nullptr;
    // What the old bus said is no answer any more.
    focused_.reset();
    trust_.reset();
}

GDBusConnection* AtspiAccessibility::bus() {
    std::lock_guard lock(mutex_);
    if (bus_ != nullptr && !g_dbus_connection_is_closed(bus_)) return bus_;
    if (bus_ != nullptr) {
        reportGone("the accessibility bus", "closed");
        leave();
    }
    // While the launcher is away nobody can answer; otherwise try again now and then.
    if (!isLauncherGone_ && std::chrono::steady_clock::now() - lastJoinAttempt_ >= kJoinEvery) join();
    return bus_;
}

void AtspiAccessibility::launcherVanished() {
    std::lock_guard lock(mutex_);
    isLauncherGone_ = true;
    reportGone(kLauncher, "left the session bus");
    leave();
}

void AtspiAccessibility::launcherAppeared() {
    std::lock_guard lock(mutex_);
    // The watch's first answer, with the launcher there since we joined, changes nothing.
    if (!isLauncherGone_ && bus_ != nullptr && !g_dbus_connection_is_closed(bus_)) return;
    isLauncherGone_ = false;
    leave();
    join();
}

void AtspiAccessibility::registerFocusListener(bool waitForAnswer) {
    std::lock_guard lock(mutex_);
    if (bus_ == nullptr) return;
    GVariant* parameters = g_variant_new("(s@ass)", kFocusEvent, g_variant_new_strv(nullptr, 0), "");
    const int timeout = static_cast<int>(callTimeout.count() * 5);
    if (!waitForAnswer) {
        // From the registry's leaving: the main queue does not wait for its successor to start.
        g_dbus_connection_call(bus_, kRegistry, kRegistryPath, kRegistry, "RegisterEvent", parameters, nullptr,
                               G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, nullptr, nullptr);
        return;
    }
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, kRegistry, kRegistryPath, kRegistry, "RegisterEvent", parameters, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, &error);
    if (reply == nullptr) {
        noteCallFailure(bus_, "listening to focus events", error);
        g_clear_error(&error);
        return;
    }
    g_variant_unref(reply);
}

void AtspiAccessibility::onStateChanged(const char* sender, const char* path, GVariant* parameters) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(parameters) < 2) return;
    auto detail1 = adopt(g_variant_get_child_value(parameters, 1));
    if (!g_variant_is_of_type(detail1.get(), G_VARIANT_TYPE_INT32)) return;
    Reference source{sender ? sender : "", path ? path : ""};
    std::lock_guard lock(mutex_);
    if (g_variant_get_int32(detail1.get()) != 0) {
        focused_ = std::move(source);
        focusObservers_.tell();
    } else if (focused_ == source) {
        // The focus left the element and has not arrived anywhere yet.
        focused_.reset();
    }
}

platform::ObservationRef AtspiAccessibility::observeFocusedElement(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    return focusObservers_.add(std::move(handler));
}

void AtspiAccessibility::reportGone(const char* what, const char* detail) {
    if (reportedGone_) return;
    reportedGone_ = true;
    std::fprintf(stderr, "The accessibility bus is gone (%s: %s); locations are unavailable until it is back\n", what,
                 detail);
}

void AtspiAccessibility::noteCallFailure(GDBusConnection* bus, const char* what, const GError* error) {
    // An application that is gone or does not answer is an answer about its element; a closed
    // accessibility bus is not.
    if (bus != nullptr && g_dbus_connection_is_closed(bus) && bus == bus_) {
        reportGone(what, error ? error->message : "closed");
    }
}

void AtspiAccessibility::noteSuccess() {
    if (!reportedGone_ || bus_ == nullptr) return;
    reportedGone_ = false;
    std::fprintf(stderr, "The accessibility bus is back\n");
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

platform::ElementRef AtspiAccessibility::wrap(GDBusConnection* bus, const Reference& reference) {
    return std::make_shared<const AtspiElement>(bus, reference);
}

platform::ElementRef AtspiAccessibility::focusedElement() {
    std::lock_guard lock(mutex_);
    GDBusConnection* connection = bus();
    if (connection == nullptr) return nullptr;
    // No focus event since we joined: the focus may have been in place before.
    if (!focused_) focused_ = searchFocus(connection);
    if (!focused_) return nullptr;
    return wrap(connection, *focused_);
}

std::optional<AtspiAccessibility::Reference> AtspiAccessibility::searchFocus(GDBusConnection* connection) {
    GError* error = nullptr;
    const AtspiElement desktop(connection, Reference{kRegistry, kRootPath});
    auto applications = adopt(desktop.call(kAccessible, "GetChildren", nullptr, "(a(so))", &error));
    if (!applications) {
        noteCallFailure(connection, "looking for the focus", error);
        g_clear_error(&error);
        return std::nullopt;
    }
    auto children = [](GVariant* reply) {
        std::vector<Reference> references;
        auto array = adopt(g_variant_get_child_value(reply, 0));
        GVariantIter iter;
        g_variant_iter_init(&iter, array.get());
        while (GVariant* child = g_variant_iter_next_value(&iter)) {
            if (auto reference = referenceOf(child)) references.push_back({reference->first, reference->second});
            g_variant_unref(child);
        }
        return references;
    };
    // Only the active window's focused object: (states, state match, attributes, attribute
    // match, roles, role match, interfaces, interface match, invert).
    GVariantBuilder states;
    g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
    g_variant_builder_add(&states, "i", static_cast<std::int32_t>(1U << ATSPI_STATE_FOCUSED));
    g_variant_builder_add(&states, "i", 0);
    GVariantBuilder roles;
    g_variant_builder_init(&roles, G_VARIANT_TYPE("ai"));
    for (int i = 0; i < 4; ++i) g_variant_builder_add(&roles, "i", 0);
    GVariant* rule = g_variant_ref_sink(
        g_variant_new("(aiia{ss}iaiiasib)", &states, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE,
                      &roles, ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE, FALSE));
    std::optional<Reference> found;
    for (const Reference& application : children(applications.get())) {
        const AtspiElement root(connection, application);
        auto windows = adopt(root.call(kAccessible, "GetChildren", nullptr, "(a(so))", nullptr));
        if (!windows) continue;
        for (const Reference& reference : children(windows.get())) {
            const AtspiElement window(connection, reference);
            if (!window.hasState(ATSPI_STATE_ACTIVE, nullptr)) continue;
            auto matches = adopt(window.call(
                kCollection, "GetMatches",
                g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE),
                "(a(so))", nullptr));
            if (!matches) continue;
            std::vector<Reference> focused = children(matches.get());
            if (!focused.empty()) {
                found = focused.front();
                break;
            }
        }
        if (found) break;
    }
    g_variant_unref(rule);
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
    const auto& atspiElement = static_cast<const AtspiElement&>(*given);
    if (atspiElement.bus == nullptr) return systemWideAttribute(attribute);
    return elementAttribute(atspiElement, attribute);
}

std::optional<platform::AttributeValue> AtspiAccessibility::systemWideAttribute(std::string_view attribute) {
    if (attribute != "AXFocusedUIElement" && attribute != "AXFocusedApplication") return std::nullopt;
    platform::ElementRef focused = focusedElement();
    if (!focused) return std::nullopt;
    if (attribute == "AXFocusedUIElement") return platform::AttributeValue{std::move(focused)};
    return elementAttribute(static_cast<const AtspiElement&>(*focused), "AXApplication");
}

std::optional<platform::AttributeValue> AtspiAccessibility::elementAttribute(const AtspiElement& element,
                                                                             std::string_view attribute) {
    GError* error = nullptr;
    std::optional<platform::AttributeValue> value;
    auto element_at = [&](GVariant* reference) -> platform::ElementRef {
        auto found = referenceOf(reference);
        if (!found) return nullptr;
        return wrap(element.bus, Reference{found->first, found->second});
    };
    auto role = [&] { return element.axRole(&error); };
    if (attribute == "AXRole") {
        if (auto ax = role()) value = platform::AttributeValue{ax->role};
    } else if (attribute == "AXSubrole") {
        if (auto ax = role(); ax && ax->subrole) value = platform::AttributeValue{*ax->subrole};
    } else if (attribute == "AXRoleDescription") {
        value = textValue(element.text("GetLocalizedRoleName", &error));
    } else if (attribute == "AXTitle") {
        value = textValue(element.textProperty("Name", &error));
    } else if (attribute == "AXDescription") {
        value = textValue(element.textProperty("Description", &error));
    } else if (attribute == "AXPlaceholderValue") {
        value = textValue(element.objectAttribute("placeholder-text", &error));
    } else if (attribute == "AXHelp") {
        // Toolkits that expose a tooltip apart from the description do it as an attribute.
        value = textValue(element.objectAttribute("tooltip", &error));
    } else if (attribute == "AXIdentifier") {
        // AccessibleId is recent; toolkits before it gave an "id" object attribute.
        std::optional<std::string> identifier = element.textProperty("AccessibleId", nullptr);
        if (!identifier) identifier = element.objectAttribute("id", &error);
        value = textValue(std::move(identifier));
    } else if (attribute == "AXParent") {
        auto parent = element.property("Parent", &error);
        platform::ElementRef found = parent ? element_at(parent.get()) : nullptr;
        // The desktop above an application is not an element an application has.
        if (found) {
            const auto& parentElement = static_cast<const AtspiElement&>(*found);
            if (parentElement.reference.busName == kRegistry ||
                parentElement.role(nullptr) == std::optional<std::uint32_t>(ATSPI_ROLE_DESKTOP_FRAME)) {
                found = nullptr;
            }
        }
        if (found) value = platform::AttributeValue{std::move(found)};
    } else if (attribute == "AXWindow" || attribute == "AXTopLevelUIElement") {
        platform::ElementRef current = wrap(element.bus, element.reference);
        for (int depth = 0; current && depth < 64; ++depth) {
            const auto& currentElement = static_cast<const AtspiElement&>(*current);
            std::optional<std::uint32_t> currentRole = currentElement.role(&error);
            if (!currentRole || *currentRole == ATSPI_ROLE_DESKTOP_FRAME || *currentRole == ATSPI_ROLE_APPLICATION) {
                break;
            }
            if (isWindowRole(*currentRole)) {
                value = platform::AttributeValue{std::move(current)};
                break;
            }
            auto parent = currentElement.property("Parent", &error);
            current = parent ? element_at(parent.get()) : nullptr;
        }
    } else if (attribute == "AXChildren") {
        auto reply = adopt(element.call(kAccessible, "GetChildren", nullptr, "(a(so))", &error));
        if (reply) {
            std::vector<platform::AttributeValue> children;
            auto array = adopt(g_variant_get_child_value(reply.get(), 0));
            const gsize count = std::min<gsize>(g_variant_n_children(array.get()), kMaxChildren);
            for (gsize i = 0; i < count; ++i) {
                auto child = adopt(g_variant_get_child_value(array.get(), i));
                if (platform::ElementRef found = element_at(child.get())) {
                    children.push_back(platform::AttributeValue{std::move(found)});
                }
            }
            value = platform::AttributeValue{std::move(children)};
        }
    } else if (attribute == "AXEnabled" || attribute == "AXFocused") {
        const AtspiStateType state = attribute == "AXEnabled" ? ATSPI_STATE_ENABLED : ATSPI_STATE_FOCUSED;
        if (std::optional<std::uint64_t> states = element.states(&error)) {
            value = platform::AttributeValue{(*states & (std::uint64_t{1} << state)) != 0};
        }
    } else if (attribute == "AXPosition" || attribute == "AXSize") {
        auto reply = adopt(
            element.call(kComponent, "GetExtents", g_variant_new("(u)", ATSPI_COORD_TYPE_SCREEN), "((iiii))", &error));
        if (reply) {
            std::int32_t x = 0;
            std::int32_t y = 0;
            std::int32_t width = 0;
            std::int32_t height = 0;
            g_variant_get(reply.get(), "((iiii))", &x, &y, &width, &height);
            if (attribute == "AXPosition") {
                value = platform::AttributeValue{platform::Point{static_cast<double>(x), static_cast<double>(y)}};
            } else {
                value =
                    platform::AttributeValue{platform::Size{static_cast<double>(width), static_cast<double>(height)}};
            }
        }
    } else if (attribute == "AXApplication") {
        // Not an AX attribute of the platform's: how the system-wide element finds the
        // focused application.
        auto reply = adopt(element.call(kAccessible, "GetApplication", nullptr, "((so))", &error));
        if (reply) {
            auto reference = adopt(g_variant_get_child_value(reply.get(), 0));
            if (platform::ElementRef found = element_at(reference.get())) {
                value = platform::AttributeValue{std::move(found)};
            }
        }
    } else if (attribute == "AXFocusedUIElement") {
        // An application's focused element: the focus, when it is in that application.
        platform::ElementRef focused = focusedElement();
        if (focused && static_cast<const AtspiElement&>(*focused).reference.busName == element.reference.busName) {
            value = platform::AttributeValue{std::move(focused)};
        }
    }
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

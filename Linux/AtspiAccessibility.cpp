#include "Linux/AtspiAccessibility.h"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <cstdio>
#include <deque>
#include <typeinfo>
#include <utility>
#include <vector>

#include "Linux/AtspiElement.h"

namespace linuxdesktop {

namespace {
// Trust as read a moment ago serves attribute reads: the agent reads eight in a row.
constexpr auto kTrustFreshFor = std::chrono::milliseconds(500);
// A bus that could not be joined is tried again at most this often.
constexpr auto kJoinEvery = std::chrono::milliseconds(500);

constexpr const char* kLauncher = "org.a11y.Bus";
constexpr const char* kRegistryPath = "/org/a11y/atspi/registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kFocusEvent = "object:state-changed:focused";

using atspi::adopt;

// org.a11y.Status IsEnabled, as the accessibility bus's launcher answers it.
Result<bool> readIsEnabled(GDBusConnection* session, std::chrono::milliseconds timeout) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(session, kLauncher, "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"),
                                    G_DBUS_CALL_FLAGS_NONE, static_cast<int>(timeout.count()), nullptr, &error);
    if (reply == nullptr) {
        Problem problem = Problem::withCause("its launcher org.a11y.Bus does not answer", error, "");
        g_clear_error(&error);
        return problem;
    }
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    const bool enabled = g_variant_is_of_type(boxed, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(boxed) != FALSE;
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return enabled;
}

// The accessibility bus's address: AT_SPI_BUS_ADDRESS, else what its launcher says.
Result<std::string> accessibilityBusAddress(GDBusConnection* session, std::chrono::milliseconds timeout) {
    if (const char* given = g_getenv("AT_SPI_BUS_ADDRESS"); given != nullptr && *given != '\0')
        return std::string(given);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(session, kLauncher, "/org/a11y/bus", kLauncher, "GetAddress", nullptr,
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                                  static_cast<int>(timeout.count()), nullptr, &error);
    if (reply == nullptr) {
        Problem problem = Problem::withCause("its launcher org.a11y.Bus does not answer", error, "");
        g_clear_error(&error);
        return problem;
    }
    const gchar* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    std::string found = address;
    g_variant_unref(reply);
    if (found.empty()) return Problem{"its launcher gave no address", ""};
    return found;
}

std::vector<std::pair<std::string, std::string>> referencesOf(GVariant* reply) {
    std::vector<std::pair<std::string, std::string>> references;
    auto array = adopt(g_variant_get_child_value(reply, 0));
    GVariantIter iter;
    g_variant_iter_init(&iter, array.get());
    while (GVariant* child = g_variant_iter_next_value(&iter)) {
        if (auto reference = atspi::referenceOf(child)) references.push_back(std::move(*reference));
        g_variant_unref(child);
    }
    return references;
}
}  // namespace

Result<std::unique_ptr<AtspiAccessibility>> AtspiAccessibility::connect(std::chrono::milliseconds deadline) {
    Result<BusRef> session = sessionBusWithin(deadline);
    if (!session) return services::noSessionBus(session.problem().failed);
    if (Result<bool> enabled = readIsEnabled(session->get(), deadline); !enabled) {
        return services::noAccessibilityBus(enabled.problem().failed);
    }
    Result<std::string> address = accessibilityBusAddress(session->get(), deadline);
    if (!address) return services::noAccessibilityBus(address.problem().failed);
    Result<BusRef> bus = openBusWithin(*address, deadline);
    if (!bus) return services::noAccessibilityBus(bus.problem().failed);
    return std::make_unique<AtspiAccessibility>(session->get(), std::move(bus.value()));
}

AtspiAccessibility::AtspiAccessibility(GDBusConnection* session, BusRef bus)
    : session_(static_cast<GDBusConnection*>(g_object_ref(session))),
      systemWide_(std::make_shared<const AtspiElement>()) {
    std::lock_guard lock(mutex_);
    serve(std::move(bus));
    launcherWatch_ =
        std::make_unique<BusNameWatch>(session_, kLauncher, [this](const std::optional<std::string>& owner) {
            if (owner) {
                launcherAppeared();
            } else {
                launcherVanished();
            }
        });
}

AtspiAccessibility::~AtspiAccessibility() {
    std::lock_guard lock(mutex_);
    launcherWatch_.reset();
    opening_.reset();
    leave();
    g_object_unref(session_);
}

void AtspiAccessibility::serve(BusRef bus) {
    bus_ = bus.release();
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
    registryWatch_ =
        std::make_unique<BusNameWatch>(bus_, atspi::kRegistry, [this](const auto&) { registerFocusListener(); });
    g_main_context_pop_thread_default(g_main_context_default());
    registerFocusListener();
    noteSuccess();
}

void AtspiAccessibility::join() {
    std::lock_guard lock(mutex_);
    if (bus_ != nullptr || opening_ != nullptr) return;
    lastJoinAttempt_ = std::chrono::steady_clock::now();
    Result<std::string> address = accessibilityBusAddress(session_, callTimeout);
    if (!address) {
        reportGone("no address", address.problem().failed.c_str());
        return;
    }
    g_main_context_push_thread_default(g_main_context_default());
    opening_ = openBus(*address, connectDeadline, [this](Result<BusRef> bus) {
        std::lock_guard lock(mutex_);
        opening_.reset();
        if (!bus) {
            reportGone("joining", bus.problem().failed.c_str());
            return;
        }
        serve(std::move(bus.value()));
    });
    g_main_context_pop_thread_default(g_main_context_default());
}

void AtspiAccessibility::leave() {
    std::lock_guard lock(mutex_);
    if (bus_ == nullptr) return;
    registryWatch_.reset();
    if (focusSubscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, focusSubscription_);
    focusSubscription_ = 0;
    if (!g_dbus_connection_is_closed(bus_)) g_dbus_connection_close(bus_, nullptr, nullptr, nullptr);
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
    opening_.reset();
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

void AtspiAccessibility::registerFocusListener() {
    std::lock_guard lock(mutex_);
    if (bus_ == nullptr) return;
    // Not waited for: the main queue never waits on the registry (nor on its successor).
    GVariant* parameters = g_variant_new("(s@ass)", kFocusEvent, g_variant_new_strv(nullptr, 0), "");
    g_dbus_connection_call(bus_, atspi::kRegistry, kRegistryPath, atspi::kRegistry, "RegisterEvent", parameters,
                           nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<int>(connectDeadline.count()), nullptr, nullptr,
                           nullptr);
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
    std::fprintf(stderr,
                 "vanekey-agent: the accessibility bus is gone (%s: %s); locations are unavailable until it is back\n",
                 what, detail);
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
    std::fprintf(stderr, "vanekey-agent: the accessibility bus is back\n");
}

bool AtspiAccessibility::isProcessTrusted() {
    Result<bool> enabled = readIsEnabled(session_, callTimeout);
    std::lock_guard lock(mutex_);
    trust_ = enabled.ok() && enabled.value();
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
    const AtspiElement desktop(connection, Reference{atspi::kRegistry, kRootPath});
    auto applications = adopt(desktop.call(atspi::kAccessible, "GetChildren", nullptr, "(a(so))", &error));
    if (!applications) {
        noteCallFailure(connection, "looking for the focus", error);
        g_clear_error(&error);
        return std::nullopt;
    }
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
    // Without the Collection interface (Qt's windows have none), the window's tree is walked,
    // breadth first and within a bound, for the object with the focused state. Qt gives that
    // state to a field's tab and container too: an editable one is the field, else the deepest.
    auto walk = [&](const Reference& window) -> std::optional<Reference> {
        std::deque<Reference> waiting{window};
        std::optional<Reference> deepest;
        const auto giveUpAt = std::chrono::steady_clock::now() + maxSearchTime;
        for (int read = 0;
             !waiting.empty() && read < maxSearchedElements && std::chrono::steady_clock::now() < giveUpAt; ++read) {
            const AtspiElement element(connection, waiting.front());
            waiting.pop_front();
            const std::uint64_t states = element.states(nullptr).value_or(0);
            if (read > 0 && (states & (std::uint64_t{1} << ATSPI_STATE_FOCUSED)) != 0) {
                if ((states & (std::uint64_t{1} << ATSPI_STATE_EDITABLE)) != 0) return element.reference;
                deepest = element.reference;
            }
            auto children = adopt(element.call(atspi::kAccessible, "GetChildren", nullptr, "(a(so))", nullptr));
            if (!children) continue;
            for (auto& [name, path] : referencesOf(children.get())) waiting.push_back(Reference{name, path});
        }
        return deepest;
    };
    std::optional<Reference> found;
    for (auto& [name, path] : referencesOf(applications.get())) {
        const AtspiElement root(connection, Reference{name, path});
        auto windows = adopt(root.call(atspi::kAccessible, "GetChildren", nullptr, "(a(so))", nullptr));
        if (!windows) continue;
        for (auto& [windowName, windowPath] : referencesOf(windows.get())) {
            const AtspiElement window(connection, Reference{windowName, windowPath});
            if (!window.hasState(ATSPI_STATE_ACTIVE, nullptr)) continue;
            GError* collectionError = nullptr;
            auto matches = adopt(window.call(
                atspi::kCollection, "GetMatches",
                g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE),
                "(a(so))", &collectionError));
            if (matches) {
                std::vector<std::pair<std::string, std::string>> focused = referencesOf(matches.get());
                if (!focused.empty()) found = Reference{focused.front().first, focused.front().second};
            } else if (g_error_matches(collectionError, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                       g_error_matches(collectionError, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
                       g_error_matches(collectionError, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
                       g_error_matches(collectionError, G_DBUS_ERROR, G_DBUS_ERROR_FAILED)) {
                found = walk(window.reference);
            }
            g_clear_error(&collectionError);
            if (found) break;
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

}  // namespace linuxdesktop

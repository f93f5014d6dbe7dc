#include "Linux/BusNameWatch.h"

namespace linuxdesktop {

namespace {
constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
// The bus daemon answers its own questions at once; longer is a bus that is stuck.
constexpr int kAskTimeoutMs = 1000;
}  // namespace

struct BusNameWatch::Pending {
    BusNameWatch* watch;
};

BusNameWatch::BusNameWatch(GDBusConnection* bus, std::string name, OwnerHandler handler)
    : bus_(static_cast<GDBusConnection*>(g_object_ref(bus))),
      name_(std::move(name)),
      handler_(std::move(handler)),
      pending_(std::make_shared<Pending>(Pending{this})) {
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, kBus, kBus, "NameOwnerChanged", kBusPath, name_.c_str(), G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer self) {
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
            const gchar* newOwner = nullptr;
            g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &newOwner);
            static_cast<BusNameWatch*>(self)->heard(*newOwner != '\0' ? std::optional<std::string>(newOwner)
                                                                      : std::nullopt);
        },
        this, nullptr);
    // A bus that closes takes every name with it, and says nothing more.
    closedHandler_ =
        g_signal_connect(bus_, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer self) {
                             static_cast<BusNameWatch*>(self)->heard(std::nullopt);
                         }),
                         this);
    // After the subscription on the same connection: the bus handles the two in this order.
    g_dbus_connection_call(
        bus_, kBus, kBusPath, kBus, "GetNameOwner", g_variant_new("(s)", name_.c_str()), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, kAskTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Pending>> pending(static_cast<std::shared_ptr<Pending>*>(data));
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            BusNameWatch* watch = (*pending)->watch;
            std::optional<std::string> owner;
            if (reply != nullptr) {
                const gchar* found = nullptr;
                g_variant_get(reply, "(&s)", &found);
                owner = found;
                g_variant_unref(reply);
            }
            g_clear_error(&error);
            // A change heard first is newer than nothing; the answer is newer than any change
            // before it, so it is taken unless the watch is gone.
            if (watch != nullptr) watch->heard(std::move(owner));
        },
        new std::shared_ptr<Pending>(pending_));
}

BusNameWatch::~BusNameWatch() {
    pending_->watch = nullptr;
    if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    if (closedHandler_ != 0) g_signal_handler_disconnect(bus_, closedHandler_);
    g_object_unref(bus_);
}

void BusNameWatch::heard(std::optional<std::string> owner) {
    const bool isFirst = !hasAnswered_;
    hasAnswered_ = true;
    if (!isFirst && owner == owner_) return;
    owner_ = std::move(owner);
    if (handler_) handler_(owner_);
}

}  // namespace linuxdesktop

#include "Bus/NotificationBus.h"

#include <gio/gio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>

#include "Store/PropertyListConversion.h"

namespace bus {

namespace {

constexpr const char* kPath = "/cn/tarnwick/vanekey/sim/DistributedNotifications";
constexpr const char* kInterface = "cn.tarnwick.vanekey.sim.DistributedNotifications";
constexpr const char* kMember = "Post";
// home, name, has an object, the object, user information (a binary property list, empty for
// none), deliver immediately.
constexpr const char* kSignature = "(ssbsayb)";

// A match rule's value is quoted with '; a quote inside is written '\'' as in the shell.
std::string quotedForMatchRule(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::optional<BusNotification> decode(GVariant* body, std::string_view home) {
    if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE(kSignature))) return std::nullopt;
    const gchar* postedHome = nullptr;
    const gchar* name = nullptr;
    gboolean hasObject = FALSE;
    const gchar* object = nullptr;
    GVariant* userInfo = nullptr;
    gboolean deliverImmediately = FALSE;
    g_variant_get(body, "(&s&sb&s@ayb)", &postedHome, &name, &hasObject, &object, &userInfo, &deliverImmediately);
    std::optional<BusNotification> out;
    gsize size = 0;
    const void* bytes = g_variant_get_fixed_array(userInfo, &size, 1);
    const bool isSmall = size <= NotificationBus::kMaxUserInfoBytes &&
                         std::strlen(name) <= NotificationBus::kMaxNameBytes &&
                         std::strlen(object) <= NotificationBus::kMaxObjectBytes;
    if (home == postedHome && isSmall) {
        BusNotification received;
        received.notification.name = name;
        if (hasObject) received.notification.object = std::string(object);
        received.deliverImmediately = deliverImmediately != FALSE;
        bool usable = true;
        if (size > 0) {
            auto value = store::parsePropertyList(std::string_view(static_cast<const char*>(bytes), size));
            const platform::Dictionary* dictionary = value ? value->asDictionary() : nullptr;
            if (dictionary) {
                received.notification.userInfo = std::make_shared<const platform::Dictionary>(*dictionary);
            } else {
                usable = false;  // user information that is not a dictionary: not a notification
            }
        }
        if (usable) out = std::move(received);
    }
    g_variant_unref(userInfo);
    return out;
}

}  // namespace

struct NotificationBus::Inbox {
    std::mutex mutex;
    std::deque<BusNotification> waiting;
    std::string home;
    std::string ownName;
    int wake = -1;
};

struct NotificationBus::Connection {
    GDBusConnection* bus = nullptr;
    guint filter = 0;
    ~Connection() {
        if (bus == nullptr) return;
        if (filter != 0) g_dbus_connection_remove_filter(bus, filter);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
};

namespace {
// Runs on GDBus's thread for every message that comes in: our signals go to the inbox and no
// further, everything else passes.
GDBusMessage* filterMessage(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) return message;
    if (g_strcmp0(g_dbus_message_get_interface(message), kInterface) != 0 ||
        g_strcmp0(g_dbus_message_get_member(message), kMember) != 0) {
        return message;
    }
    auto& inbox = **static_cast<std::shared_ptr<NotificationBus::Inbox>*>(data);
    // Our own posts were delivered in this process already.
    if (g_strcmp0(g_dbus_message_get_sender(message), inbox.ownName.c_str()) != 0) {
        if (auto received = decode(g_dbus_message_get_body(message), inbox.home)) {
            std::lock_guard lock(inbox.mutex);
            inbox.waiting.push_back(std::move(*received));
            std::uint64_t one = 1;
            [[maybe_unused]] auto wrote = ::write(inbox.wake, &one, sizeof one);
        }
    }
    g_object_unref(message);
    return nullptr;
}
}  // namespace

std::unique_ptr<NotificationBus> NotificationBus::join(const std::filesystem::path& home, std::string& reason) {
    GError* error = nullptr;
    // The session bus as the environment names it, never one started on demand.
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') {
        reason = "DBUS_SESSION_BUS_ADDRESS is not set";
        return nullptr;
    }
    auto connection = std::make_unique<Connection>();
    connection->bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection->bus == nullptr) {
        reason = error ? error->message : "cannot connect";
        if (error) g_error_free(error);
        return nullptr;
    }
    g_dbus_connection_set_exit_on_close(connection->bus, FALSE);

    auto inbox = std::make_shared<Inbox>();
    // Both sides name the desktop by its home's real path, however each was told it.
    std::error_code failed;
    auto real = std::filesystem::weakly_canonical(home, failed);
    if (failed) real = std::filesystem::absolute(home, failed).lexically_normal();
    inbox->home = real.string();
    inbox->ownName = g_dbus_connection_get_unique_name(connection->bus);
    inbox->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (inbox->wake < 0) {
        reason = "cannot make an event descriptor";
        return nullptr;
    }
    // The filter may still run on GDBus's thread after it is removed: it holds its own reference.
    connection->filter =
        g_dbus_connection_add_filter(connection->bus, filterMessage, new std::shared_ptr<Inbox>(inbox),
                                     [](gpointer data) { delete static_cast<std::shared_ptr<Inbox>*>(data); });

    std::string rule = std::string("type='signal',interface='") + kInterface + "',member='" + kMember +
                       "',arg0=" + quotedForMatchRule(inbox->home);
    GVariant* reply = g_dbus_connection_call_sync(
        connection->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
        g_variant_new("(s)", rule.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
        reason = error ? error->message : "the bus refused the subscription";
        if (error) g_error_free(error);
        ::close(inbox->wake);
        inbox->wake = -1;
        return nullptr;
    }
    g_variant_unref(reply);
    std::string ownHome = inbox->home;
    return std::unique_ptr<NotificationBus>(new NotificationBus(std::move(connection), std::move(inbox), ownHome));
}

NotificationBus::NotificationBus(std::unique_ptr<Connection> connection, std::shared_ptr<Inbox> inbox, std::string home)
    : connection_(std::move(connection)), inbox_(std::move(inbox)), home_(std::move(home)) {}

NotificationBus::~NotificationBus() {
    connection_.reset();
    // The filter's reference may outlive this; the descriptor goes with the last one.
    std::lock_guard lock(inbox_->mutex);
    if (inbox_->wake >= 0) ::close(inbox_->wake);
    inbox_->wake = -1;
}

bool NotificationBus::publish(const platform::Notification& notification, bool deliverImmediately) {
    if (notification.name.size() > kMaxNameBytes || notification.object.value_or("").size() > kMaxObjectBytes) {
        return false;
    }
    std::string userInfo;
    if (notification.userInfo) {
        userInfo = store::serializePropertyList(platform::Value(notification.userInfo), store::FileFormat::binary);
        if (userInfo.empty() || userInfo.size() > kMaxUserInfoBytes) return false;
    }
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, userInfo.data(), userInfo.size(), 1);
    GVariant* body =
        g_variant_new("(ssbs@ayb)", home_.c_str(), notification.name.c_str(), notification.object.has_value(),
                      notification.object.value_or("").c_str(), bytes, deliverImmediately);
    GError* error = nullptr;
    gboolean sent = g_dbus_connection_emit_signal(connection_->bus, nullptr, kPath, kInterface, kMember, body, &error);
    if (error) g_error_free(error);
    return sent != FALSE;
}

void NotificationBus::flush() { g_dbus_connection_flush_sync(connection_->bus, nullptr, nullptr); }

std::vector<BusNotification> NotificationBus::take() {
    std::lock_guard lock(inbox_->mutex);
    std::uint64_t count = 0;
    [[maybe_unused]] auto got = ::read(inbox_->wake, &count, sizeof count);
    std::vector<BusNotification> out(std::make_move_iterator(inbox_->waiting.begin()),
                                     std::make_move_iterator(inbox_->waiting.end()));
    inbox_->waiting.clear();
    return out;
}

int NotificationBus::wakeDescriptor() const { return inbox_->wake; }

}  // namespace bus

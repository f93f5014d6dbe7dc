#include "Linux/LinuxNotifications.h"

#include <glib-unix.h>
#include <glib.h>

#include <algorithm>

#include "Bus/NotificationBus.h"

namespace linuxdesktop {

struct LinuxNotifications::Registration {
    platform::ObserverId observer = nullptr;  // C level only
    std::optional<std::string> name;
    std::optional<std::string> object;
    platform::NotificationHandler handler;
};

namespace {
// kCFNotificationDeliverImmediately.
constexpr std::uint32_t kDeliverImmediately = 1;
}  // namespace

LinuxNotifications::LinuxNotifications(platform::Dispatch& dispatch, std::filesystem::path home)
    : dispatch_(dispatch), home_(std::move(home)) {}

LinuxNotifications::~LinuxNotifications() {
    if (busWatch_ != 0) g_source_remove(busWatch_);
}

MaybeProblem LinuxNotifications::joinSessionBus() {
    std::string reason;
    auto bus = bus::NotificationBus::join(home_, reason);
    if (!bus) return services::noSessionBus("notifications: " + reason);
    const int descriptor = bus->wakeDescriptor();
    {
        std::lock_guard lock(mutex_);
        bus_ = std::move(bus);
    }
    busWatch_ = g_unix_fd_add(
        descriptor, G_IO_IN,
        [](gint, GIOCondition, gpointer self) -> gboolean {
            static_cast<LinuxNotifications*>(self)->takeFromBus();
            return G_SOURCE_CONTINUE;
        },
        this);
    return std::nullopt;
}

bool LinuxNotifications::isOnSessionBus() const {
    std::lock_guard lock(mutex_);
    return bus_ != nullptr;
}

void LinuxNotifications::flush() {
    std::lock_guard lock(mutex_);
    if (bus_) bus_->flush();
}

void LinuxNotifications::takeFromBus() {
    std::vector<bus::BusNotification> arrived;
    {
        std::lock_guard lock(mutex_);
        if (bus_) arrived = bus_->take();
    }
    for (const auto& received : arrived) deliver(received.notification);
}

platform::ObservationRef LinuxNotifications::addObserver(std::optional<std::string> name,
                                                         std::optional<std::string> object,
                                                         platform::SuspensionBehavior behavior,
                                                         platform::NotificationHandler handler) {
    // The agent is never suspended on this desktop (nothing like App Nap holds its delivery):
    // every behaviour delivers at once.
    (void)behavior;
    auto registration =
        std::make_shared<Registration>(Registration{nullptr, std::move(name), std::move(object), std::move(handler)});
    std::lock_guard lock(mutex_);
    std::erase_if(registrations_, [](const auto& weak) { return weak.expired(); });
    registrations_.push_back(registration);
    // The centre keeps only a weak reference: the handle ends the registration.
    return platform::Subscription::keeping(std::move(registration));
}

void LinuxNotifications::addCObserver(platform::ObserverId observer, std::string name,
                                      platform::NotificationHandler handler) {
    auto registration =
        std::make_shared<Registration>(Registration{observer, std::move(name), std::nullopt, std::move(handler)});
    std::lock_guard lock(mutex_);
    std::erase_if(registrations_, [](const auto& weak) { return weak.expired(); });
    registrations_.push_back(registration);
    cRegistrations_.push_back(std::move(registration));
}

void LinuxNotifications::removeCObserver(platform::ObserverId observer, std::string_view name) {
    std::lock_guard lock(mutex_);
    std::erase_if(cRegistrations_, [&](const auto& r) { return r->observer == observer && r->name == name; });
}

void LinuxNotifications::post(std::string name, std::optional<std::string> object,
                              std::shared_ptr<const platform::Dictionary> userInfo, bool deliverImmediately) {
    platform::Notification notification{std::move(name), std::move(object), std::move(userInfo)};
    {
        std::lock_guard lock(mutex_);
        if (bus_) bus_->publish(notification, deliverImmediately);
    }
    // The posting process's observers hear it too, in order.
    deliver(notification);
}

void LinuxNotifications::deliver(const platform::Notification& notification) {
    // Matching is decided at the post: an observer registered afterwards never hears it.
    std::vector<std::shared_ptr<Registration>> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& weak : registrations_) {
            auto registration = weak.lock();
            if (!registration) continue;
            if (registration->name && *registration->name != notification.name) continue;
            if (registration->object && registration->object != notification.object) continue;
            matching.push_back(std::move(registration));
        }
    }
    auto main = dispatch_.mainQueue();
    for (const auto& registration : matching) {
        std::weak_ptr<Registration> weak = registration;
        main->async([weak, notification] {
            // Removed before delivery: the observer is gone and hears nothing.
            if (auto live = weak.lock()) live->handler(notification);
        });
    }
}

struct LinuxNotifyCenters::DarwinObserver {
    platform::ObserverId observer = nullptr;
    std::string name;
    platform::NotifyCallback callback = nullptr;
};

LinuxNotifyCenters::LinuxNotifyCenters(platform::Dispatch& dispatch, LinuxNotifications& distributed)
    : dispatch_(dispatch), distributed_(distributed) {}

LinuxNotifyCenters::~LinuxNotifyCenters() = default;

void LinuxNotifyCenters::post(platform::NotifyCenterKind center, std::string_view name,
                              const platform::Dictionary* userInfo, std::uint32_t options) {
    if (center == platform::NotifyCenterKind::distributed) {
        auto info = userInfo ? std::make_shared<const platform::Dictionary>(*userInfo) : nullptr;
        distributed_.post(std::string(name), std::nullopt, std::move(info), (options & kDeliverImmediately) != 0);
        return;
    }
    // A Darwin notification has no object and no user information; it reaches every observer
    // of the name, the poster's too.
    std::vector<std::shared_ptr<DarwinObserver>> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& registration : darwinObservers_) {
            if (registration->name == name) matching.push_back(registration);
        }
    }
    auto main = dispatch_.mainQueue();
    for (const auto& registration : matching) {
        std::weak_ptr<DarwinObserver> weak = registration;
        main->async([weak] {
            if (auto live = weak.lock()) {
                live->callback(platform::NotifyCenterKind::darwin, live->observer, live->name, std::nullopt, nullptr);
            }
        });
    }
}

void LinuxNotifyCenters::addObserver(platform::NotifyCenterKind center, platform::ObserverId observer, std::string name,
                                     platform::NotifyCallback callback, platform::SuspensionBehavior behavior) {
    (void)behavior;
    if (callback == nullptr) return;
    if (center == platform::NotifyCenterKind::distributed) {
        distributed_.addCObserver(observer, std::move(name), [callback, observer](const platform::Notification& n) {
            std::optional<std::string_view> object;
            if (n.object) object = *n.object;
            callback(platform::NotifyCenterKind::distributed, observer, n.name, object, n.userInfo.get());
        });
        return;
    }
    std::lock_guard lock(mutex_);
    darwinObservers_.push_back(std::make_shared<DarwinObserver>(DarwinObserver{observer, std::move(name), callback}));
}

void LinuxNotifyCenters::removeObserver(platform::NotifyCenterKind center, platform::ObserverId observer,
                                        std::string_view name) {
    if (center == platform::NotifyCenterKind::distributed) {
        distributed_.removeCObserver(observer, name);
        return;
    }
    std::lock_guard lock(mutex_);
    std::erase_if(darwinObservers_, [&](const auto& r) { return r->observer == observer && r->name == name; });
}

}  // namespace linuxdesktop

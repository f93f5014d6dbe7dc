#include "Sim/SimNotifications.h"

#include <algorithm>

#include "Bus/NotificationBus.h"
#include "Sim/Desktop.h"

namespace sim {

// Shared by both observer levels, which differ only in who owns it. What is held goes with the
// registration: ending it while suspended loses those notifications.
struct SimNotifications::Registration {
    ObserverRegistration info;
    platform::NotificationHandler handler;
    std::vector<platform::Notification> held;  // while suspended (hold, coalesce)
    bool isCLevel = false;
};

SimNotifications::SimNotifications(Desktop& desktop) : desktop_(desktop) {}

SimNotifications::~SimNotifications() = default;

platform::ObservationRef SimNotifications::addObserver(std::optional<std::string> name,
                                                       std::optional<std::string> object,
                                                       platform::SuspensionBehavior behavior,
                                                       platform::NotificationHandler handler) {
    auto registration = std::make_shared<Registration>();
    registration->info = ObserverRegistration{nullptr, std::move(name), std::move(object), behavior};
    registration->handler = std::move(handler);
    std::erase_if(registrations_, [](const auto& weak) { return weak.expired(); });
    registrations_.push_back(registration);
    // The centre keeps only a weak reference: the handle ends the registration.
    return platform::Subscription::keeping(std::move(registration));
}

// Nothing is checked for duplicates: the same observer and name added twice makes two
// registrations, and one post then reaches the handler twice.
void SimNotifications::addCObserver(platform::ObserverId observer, std::string name,
                                    platform::SuspensionBehavior behavior, platform::NotificationHandler handler) {
    auto registration = std::make_shared<Registration>();
    registration->info = ObserverRegistration{observer, std::move(name), std::nullopt, behavior};
    registration->handler = std::move(handler);
    registration->isCLevel = true;
    std::erase_if(registrations_, [](const auto& weak) { return weak.expired(); });
    registrations_.push_back(registration);
    cRegistrations_.push_back(std::move(registration));
}

void SimNotifications::removeCObserver(platform::ObserverId observer, std::string_view name) {
    // Removes all duplicates of the pair in one call. The weak entries in registrations_ expire
    // with them and are skipped until the next add sweeps them out.
    std::erase_if(cRegistrations_, [&](const auto& r) { return r->info.observer == observer && r->info.name == name; });
}

// Returns strong references, so the registrations a caller loops over stay alive until it is done
// with the list.
std::vector<std::shared_ptr<SimNotifications::Registration>> SimNotifications::liveRegistrations() const {
    std::vector<std::shared_ptr<Registration>> live;
    for (const auto& weak : registrations_) {
        if (auto registration = weak.lock()) live.push_back(std::move(registration));
    }
    return live;
}

void SimNotifications::endAgentProcess() {
    // A handle may outlive this call and keep its registration alive; with the weak entry gone,
    // later posts no longer find it.
    registrations_.clear();
    cRegistrations_.clear();
    isSuspended_ = false;
}

void SimNotifications::post(std::string name, std::optional<std::string> object,
                            std::shared_ptr<const platform::Dictionary> userInfo, bool deliverImmediately) {
    platform::Notification notification{std::move(name), std::move(object), std::move(userInfo)};
    // The log and the bus get the notification before local observers are considered, so a post
    // nobody here listens to still leaves its record.
    postedByAgent_.push_back(PostedNotification{desktop_.now(), notification, deliverImmediately});
    std::optional<std::string> detail;
    if (notification.object) detail = "object " + *notification.object;
    desktop_.record(EffectKind::notificationPosted, notification.name, detail);
    // A distributed notification reaches observers in the posting process too, at once and in
    // order; the other processes hear it when the bus brings it.
    if (bus_) bus_->publish(notification, deliverImmediately);
    deliver(notification, deliverImmediately);
}

bool SimNotifications::joinSessionBus(std::string& reason) {
    bus_ = bus::NotificationBus::join(desktop_.home(), reason);
    return bus_ != nullptr;
}

std::size_t SimNotifications::takeFromBus() {
    if (!bus_) return 0;
    auto arrived = bus_->take();
    for (auto& received : arrived) {
        // The detail is built before the call below moves the name and object out of the received
        // notification.
        std::optional<std::string> detail;
        if (received.notification.object) detail = "object " + *received.notification.object;
        desktop_.record(EffectKind::notificationReceived, received.notification.name, detail);
        // Goes straight to local delivery and not through post, so it is neither logged as the
        // agent's own nor published back to the bus.
        postFromOtherProcess(std::move(received.notification.name), std::move(received.notification.object),
                             std::move(received.notification.userInfo), received.deliverImmediately);
    }
    return arrived.size();
}

int SimNotifications::busDescriptor() const { return bus_ ? bus_->wakeDescriptor() : -1; }

void SimNotifications::postFromOtherProcess(std::string name, std::optional<std::string> object,
                                            std::shared_ptr<const platform::Dictionary> userInfo,
                                            bool deliverImmediately) {
    deliver(platform::Notification{std::move(name), std::move(object), std::move(userInfo)}, deliverImmediately);
}

void SimNotifications::deliver(const platform::Notification& notification, bool deliverImmediately) {
    // Matching is decided at the post: an observer registered afterwards never hears it.
    for (const auto& registration : liveRegistrations()) {
        const auto& info = registration->info;
        // No name or no object in the registration matches everything. An observer that asks for
        // object "A" does not hear a post without an object.
        if (info.name && *info.name != notification.name) continue;
        if (info.object && info.object != notification.object) continue;
        // Either side can get past the suspension: the poster with its flag, or the observer with
        // its registered behaviour.
        if (!isSuspended_ || deliverImmediately || info.behavior == platform::SuspensionBehavior::deliverImmediately) {
            schedule(registration, notification);
            continue;
        }
        switch (info.behavior) {
            case platform::SuspensionBehavior::drop:
                break;
            case platform::SuspensionBehavior::coalesce:
                // Only the name is compared, so a later post replaces a held one even if its
                // object differs. The newest goes to the end: A, B, A is held as B, A.
                std::erase_if(registration->held, [&](const auto& held) { return held.name == notification.name; });
                registration->held.push_back(notification);
                break;
            case platform::SuspensionBehavior::hold:
                registration->held.push_back(notification);
                break;
            // Already scheduled by the test above, so this case is not reached.
            case platform::SuspensionBehavior::deliverImmediately:
                break;
        }
    }
}

void SimNotifications::schedule(const std::shared_ptr<Registration>& registration,
                                platform::Notification notification) {
    // The queued block must not own the registration: a strong reference would keep a removed
    // observer alive until the block ran, and it would still be called.
    std::weak_ptr<Registration> weak = registration;
    desktop_.postToMain([weak, notification = std::move(notification)] {
        // Removed before delivery: the observer is gone and hears nothing.
        if (auto live = weak.lock()) live->handler(notification);
    });
}

void SimNotifications::setSuspended(bool suspended) {
    // Suspending only sets the flag; what was scheduled before still runs. Resuming also releases
    // what each observer held.
    isSuspended_ = suspended;
    if (suspended) return;
    for (const auto& registration : liveRegistrations()) {
        // Emptied before scheduling, so resuming twice delivers nothing twice. The release goes
        // observer by observer: if two observers each hold A and B, the first gets both scheduled
        // before the second gets any.
        auto held = std::move(registration->held);
        registration->held.clear();
        for (auto& notification : held) schedule(registration, std::move(notification));
    }
}

std::vector<ObserverRegistration> SimNotifications::registrations() const {
    std::vector<ObserverRegistration> out;
    for (const auto& registration : liveRegistrations()) {
        // C-level registrations share the list and are left out here; cRegistrations reports them.
        if (!registration->isCLevel) out.push_back(registration->info);
    }
    return out;
}

std::vector<ObserverRegistration> SimNotifications::cRegistrations() const {
    std::vector<ObserverRegistration> out;
    for (const auto& registration : cRegistrations_) out.push_back(registration->info);
    return out;
}

}  // namespace sim

/*
 * Gives C-style callbacks access to two centres. Calls for the distributed centre are passed on to
 * SimNotifications, which owns those observers and applies their suspension behaviour; calls for
 * the Darwin centre are served from the list kept here, by name alone. The agent's posts are
 * logged here for both centres before they part ways. Darwin callbacks are queued on the main
 * queue with weak references, so an observer removed in the meantime is not called.
 */
#include "Sim/SimNotifyCenters.h"

#include <algorithm>

#include "Sim/Desktop.h"
#include "Sim/SimNotifications.h"

namespace sim {

namespace {
// kCFNotificationDeliverImmediately.
constexpr std::uint32_t kDeliverImmediately = 1;
}  // namespace

// Owned only by darwinObservers_, so erasing it there is enough to make the deliveries still
// queued for it do nothing.
struct SimNotifyCenters::DarwinObserver {
    NotifyRegistration info;
    platform::NotifyCallback callback = nullptr;
};

SimNotifyCenters::SimNotifyCenters(Desktop& desktop, SimNotifications& distributed)
    : desktop_(desktop), distributed_(distributed) {}

SimNotifyCenters::~SimNotifyCenters() = default;

void SimNotifyCenters::post(platform::NotifyCenterKind center, std::string_view name,
                            const platform::Dictionary* userInfo, std::uint32_t options) {
    // Copied because the caller's dictionary is only borrowed, while the log and the queued
    // deliveries outlast this call. Null stays null, distinct from an empty dictionary.
    auto info = userInfo ? std::make_shared<const platform::Dictionary>(*userInfo) : nullptr;
    postedByAgent_.push_back(NotifyPost{desktop_.now(), center, std::string(name), info, options});
    // Only the lowest bit of the options counts for delivery: 1 and 3 deliver immediately, 0 and 2
    // leave it to the observer's behaviour.
    if (center == platform::NotifyCenterKind::distributed) {
        // Recorded and delivered by the bus, to Foundation and C-level observers alike.
        distributed_.post(std::string(name), std::nullopt, std::move(info), (options & kDeliverImmediately) != 0);
        return;
    }
    desktop_.record(EffectKind::notificationPosted, std::string(name), "Darwin centre");
    deliverDarwin(std::string(name));
}

void SimNotifyCenters::addObserver(platform::NotifyCenterKind center, platform::ObserverId observer, std::string name,
                                   platform::NotifyCallback callback, platform::SuspensionBehavior behavior) {
    // Checked before the centre is chosen, so neither centre ever holds a null callback and
    // delivery can call without testing.
    if (callback == nullptr) {
        desktop_.reportViolation("CFNotificationCenterAddObserver without a callback");
        return;
    }
    if (center == platform::NotifyCenterKind::distributed) {
        // Adapts the C callback to the handler type. The object view and the user info pointer
        // refer into the notification being delivered, so a callback must copy what it wants to
        // keep.
        distributed_.addCObserver(observer, name, behavior, [callback, observer](const platform::Notification& n) {
            std::optional<std::string_view> object;
            if (n.object) object = *n.object;
            callback(platform::NotifyCenterKind::distributed, observer, n.name, object, n.userInfo.get());
        });
        return;
    }
    auto registration = std::make_shared<DarwinObserver>();
    // The behaviour is stored only to be reported by registrations; Darwin delivery does not
    // consult it.
    registration->info = NotifyRegistration{center, observer, std::move(name), behavior};
    registration->callback = callback;
    darwinObservers_.push_back(std::move(registration));
}

void SimNotifyCenters::removeObserver(platform::NotifyCenterKind center, platform::ObserverId observer,
                                      std::string_view name) {
    if (center == platform::NotifyCenterKind::distributed) {
        distributed_.removeCObserver(observer, name);
        return;
    }
    // Both observer and name must match, and all duplicates of the pair go at once.
    std::erase_if(darwinObservers_,
                  [&](const auto& r) { return r->info.observer == observer && r->info.name == name; });
}

void SimNotifyCenters::postDarwinFromOtherProcess(const std::string& name) { deliverDarwin(name); }

void SimNotifyCenters::deliverDarwin(const std::string& name) {
    // A Darwin notification reaches every registrant, the posting process too; it has no
    // suspension behaviour, no object and no user info.
    for (const auto& registration : darwinObservers_) {
        if (registration->info.name != name) continue;
        // Captured weakly, and the name by value, since the block runs after this loop and the
        // caller's string may be gone.
        std::weak_ptr<DarwinObserver> weak = registration;
        desktop_.postToMain([weak, name] {
            if (auto live = weak.lock()) {
                live->callback(platform::NotifyCenterKind::darwin, live->info.observer, name, std::nullopt, nullptr);
            }
        });
    }
}

// Darwin registrations come first, then the distributed ones, each group in the order it was made;
// the order between the two groups is not kept.
std::vector<NotifyRegistration> SimNotifyCenters::registrations() const {
    std::vector<NotifyRegistration> out;
    for (const auto& registration : darwinObservers_) out.push_back(registration->info);
    for (const auto& registration : distributed_.cRegistrations()) {
        out.push_back(NotifyRegistration{platform::NotifyCenterKind::distributed, registration.observer,
                                         registration.name.value_or(std::string()), registration.behavior});
    }
    return out;
}

}  // namespace sim

/*
 * Posts to the distributed centre and keeps a process-wide list of the subscriptions made through
 * it. Adding appends an entry with the centre's handle, and removing erases matching entries
 * together with their handles. Adding the same observer twice makes two entries, and one matching
 * removal erases both.
 */
#include "VanekeyAgent/QXDistributedCenter.h"

#include <memory>
#include <vector>

#include "Platform/ProcessLocal.h"

namespace {
// NSNotificationSuspensionBehaviorDeliverImmediately.
constexpr auto kDeliverImmediately = platform::SuspensionBehavior::deliverImmediately;

struct Subscription {
    QXDistributedCenter::Observer observer = nullptr;
    std::optional<std::string> name;
    std::optional<std::string> object;
    platform::ObservationRef handle;
};

// Ended at the latest with the process.
std::vector<Subscription>& subscriptions() {
    // The holder is never deleted, so no static destructor takes the list away at exit.
    static auto* const all = new platform::ProcessLocal<std::vector<Subscription>>();
    return all->get([] { return std::make_unique<std::vector<Subscription>>(); });
}
}  // namespace

void QXDistributedCenter::post(std::string name, std::optional<std::string> object,
                               std::optional<platform::Dictionary> userInfo) {
    std::shared_ptr<const platform::Dictionary> info;
    // Absent user info stays a null pointer, while an empty dictionary is still passed on.
    if (userInfo) info = std::make_shared<const platform::Dictionary>(std::move(*userInfo));
    platform::distributedNotificationCenter().post(std::move(name), std::move(object), std::move(info), true);
}

void QXDistributedCenter::addObserver(Observer observer, platform::NotificationHandler selector,
                                      std::optional<std::string> name, std::optional<std::string> object) {
    // Name and object are not moved here because the entry below still needs them for matching.
    platform::ObservationRef handle =
        platform::distributedNotificationCenter().addObserver(name, object, kDeliverImmediately, std::move(selector));
    subscriptions().push_back(Subscription{observer, std::move(name), std::move(object), std::move(handle)});
}

void QXDistributedCenter::removeObserver(std::string_view name, std::optional<std::string_view> object) {
    // As removeObserver:name:object: does, a registration for any name or any object is a
    // different registration and stays.
    std::erase_if(subscriptions(), [&](const Subscription& s) {
        // With no object given, entries for the name go whatever their object; given "x", an entry
        // without an object stays, since an empty optional never equals a value.
        return s.observer == classObserver() && s.name == name && (!object || s.object == *object);
    });
}

void QXDistributedCenter::removeAllDistributedNotifications() {
    std::erase_if(subscriptions(), [](const Subscription& s) { return s.observer == classObserver(); });
}

QXDistributedCenter::Observer QXDistributedCenter::classObserver() {
    // A static's address is the same on every call and shared with no other live object.
    static const char identity = 0;
    return &identity;
}

// Class-level shorthands for the distributed notification centre: posts that are delivered at
// once, and observers that hear notifications at once even while the agent is suspended. The
// observers' subscriptions are kept here under the observer they were added for, as the
// platform's centre keeps them, so that the class-level removals can end them. Posts on any
// queue; observers are added and removed on the main queue (handlers run there too).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Notifications.h"
#include "Platform/Value.h"

class QXDistributedCenter {
public:
    // An observer's identity: an address, never dereferenced.
    using Observer = const void*;

    // postNotificationName:object:userInfo:deliverImmediately: with deliverImmediately.
    static void post(std::string name, std::optional<std::string> object = std::nullopt,
                     std::optional<platform::Dictionary> userInfo = std::nullopt);
    // addObserver:selector:name:object:suspensionBehavior: with "deliver immediately"; the
    // selector is the handler. An absent name or object matches any.
    static void addObserver(Observer observer, platform::NotificationHandler selector, std::optional<std::string> name,
                            std::optional<std::string> object = std::nullopt);
    // The removals name the class itself as the observer, so they end only what was added
    // with classObserver() as the observer: removeObserver:name:object: (an absent object
    // matches any) and removeObserver:.
    static void removeObserver(std::string_view name, std::optional<std::string_view> object = std::nullopt);
    static void removeAllDistributedNotifications();

    // The class's own identity as an observer.
    static Observer classObserver();
};

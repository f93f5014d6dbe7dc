// Class-level shorthands for the C-level notify centres: the Darwin centre, which carries names
// only, and the distributed centre. Posts go to every session at once; observers are registered
// without an observer and hear notifications at once. Stateless; any queue (callbacks run on the
// main queue).
#pragma once

#include <string_view>

#include "Platform/Notifications.h"
#include "Platform/Value.h"

class QXCFNotificationCenter {
public:
    static void postDarwin(std::string_view named);
    // userInfo null: none.
    static void postDistributed(std::string_view named, const platform::Dictionary* userInfo = nullptr);
    static void registerDarwin(std::string_view named, platform::NotifyCallback callback);
    static void registerDistributed(std::string_view named, platform::NotifyCallback callback);
    static void removeDarwin(std::string_view named);
    static void removeDistributed(std::string_view named);

private:
    // CFNotificationCenterGetDarwinNotifyCenter, CFNotificationCenterGetDistributedCenter.
    using CenterGetter = platform::NotifyCenterKind (*)();
    static platform::NotifyCenterKind darwinCenter();
    static platform::NotifyCenterKind distributedCenter();

    static void registerObserver(CenterGetter center, std::string_view named, platform::NotifyCallback callback);
    static void removeObserver(CenterGetter center, std::string_view named);
};

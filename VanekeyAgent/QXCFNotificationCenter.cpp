/*
 * Forwards posts, registrations and removals to the platform's notify centres, with each public
 * method fixing which centre is used. Posts go straight through, while registrations and removals
 * share two private helpers that take the centre as a getter. Both helpers pass the same null
 * observer, so a removal has to name the centre and the name used at registration.
 */
#include "VanekeyAgent/QXCFNotificationCenter.h"

#include <cstdint>
#include <string>

namespace {
// kCFNotificationDeliverImmediately | kCFNotificationPostToAllSessions.
constexpr std::uint32_t kPostOptions = 3;
// CFNotificationSuspensionBehaviorDeliverImmediately.
constexpr auto kDeliverImmediately = platform::SuspensionBehavior::deliverImmediately;
// The observer is none: registrations are told apart by name alone.
constexpr platform::ObserverId kNoObserver = nullptr;
}  // namespace

platform::NotifyCenterKind QXCFNotificationCenter::darwinCenter() { return platform::NotifyCenterKind::darwin; }

platform::NotifyCenterKind QXCFNotificationCenter::distributedCenter() {
    return platform::NotifyCenterKind::distributed;
}

void QXCFNotificationCenter::postDarwin(std::string_view named) {
    // The options value 3 is 1 for immediate delivery plus 2 for all sessions.
    platform::notifyCenters().post(darwinCenter(), named, nullptr, kPostOptions);
}

void QXCFNotificationCenter::postDistributed(std::string_view named, const platform::Dictionary* userInfo) {
    platform::notifyCenters().post(distributedCenter(), named, userInfo, kPostOptions);
}

void QXCFNotificationCenter::registerDarwin(std::string_view named, platform::NotifyCallback callback) {
    registerObserver(&QXCFNotificationCenter::darwinCenter, named, callback);
}

void QXCFNotificationCenter::registerDistributed(std::string_view named, platform::NotifyCallback callback) {
    registerObserver(&QXCFNotificationCenter::distributedCenter, named, callback);
}

void QXCFNotificationCenter::removeDarwin(std::string_view named) {
    // A distributed registration under the same name is untouched.
    removeObserver(&QXCFNotificationCenter::darwinCenter, named);
}

void QXCFNotificationCenter::removeDistributed(std::string_view named) {
    removeObserver(&QXCFNotificationCenter::distributedCenter, named);
}

void QXCFNotificationCenter::registerObserver(CenterGetter center, std::string_view named,
                                              platform::NotifyCallback callback) {
    // The name is copied into its own string, so the caller's view need only last for this call.
    platform::notifyCenters().addObserver(center(), kNoObserver, std::string(named), callback, kDeliverImmediately);
}

void QXCFNotificationCenter::removeObserver(CenterGetter center, std::string_view named) {
    // No callback is passed, so the call cannot single out one of several registered under this
    // name.
    platform::notifyCenters().removeObserver(center(), kNoObserver, named);
}

#include "VanekeyAgent/QXDistributedCenter.h"

#include <memory>

namespace {
// NSNotificationSuspensionBehaviorDeliverImmediately.
constexpr auto kDeliverImmediately = platform::SuspensionBehavior::deliverImmediately;
}  // namespace

void QXDistributedCenter::post(std::string name, std::optional<std::string> object,
                               std::optional<platform::Dictionary> userInfo) {
    std::shared_ptr<const platform::Dictionary> info;
    if (userInfo) info = std::make_shared<const platform::Dictionary>(std::move(*userInfo));
    platform::distributedNotificationCenter().post(std::move(name), std::move(object), std::move(info), true);
}

void QXDistributedCenter::addObserver(platform::ObserverId observer, platform::NotificationHandler selector,
                                      std::optional<std::string> name, std::optional<std::string> object) {
    platform::distributedNotificationCenter().addObserver(observer, std::move(name), std::move(object),
                                                          kDeliverImmediately, std::move(selector));
}

void QXDistributedCenter::removeObserver(std::string_view name, std::optional<std::string_view> object) {
    platform::distributedNotificationCenter().removeObserver(classObserver(), name, object);
}

void QXDistributedCenter::removeAllDistributedNotifications() {
    platform::distributedNotificationCenter().removeObserver(classObserver());
}

platform::ObserverId QXDistributedCenter::classObserver() {
    static const char identity = 0;
    return &identity;
}

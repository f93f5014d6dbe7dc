// The distributed notification centre (Foundation level) and the C-level Darwin and distributed
// notify centres. Observing (adding an observer, destroying its handle) and posting may happen
// on any queue; Foundation-level delivery happens on the main queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Observation.h"
#include "Platform/Value.h"

namespace platform {

struct Notification {
    std::string name;
    std::optional<std::string> object;
    std::shared_ptr<const Dictionary> userInfo;  // null: none
};

// NSNotificationSuspensionBehavior / CFNotificationSuspensionBehavior raw values.
enum class SuspensionBehavior : int { drop = 1, coalesce = 2, hold = 3, deliverImmediately = 4 };

using NotificationHandler = std::function<void(const Notification&)>;

class DistributedNotificationCenter {
public:
    virtual ~DistributedNotificationCenter() = default;
    // addObserver:selector:name:object:suspensionBehavior:. An absent name or object matches
    // any. Only notifications posted after this call reach the handler, and none that is
    // delivered after the handle is destroyed (removeObserver:).
    [[nodiscard]] virtual ObservationRef addObserver(std::optional<std::string> name, std::optional<std::string> object,
                                                     SuspensionBehavior behavior, NotificationHandler handler) = 0;
    // postNotificationName:object:userInfo:deliverImmediately:.
    virtual void post(std::string name, std::optional<std::string> object, std::shared_ptr<const Dictionary> userInfo,
                      bool deliverImmediately) = 0;
};

DistributedNotificationCenter& distributedNotificationCenter();

// The CFNotificationCenter functions over the Darwin and distributed centres. As in their C
// interface, an observer is an address, passed back to the callback and never dereferenced.
enum class NotifyCenterKind { darwin, distributed };
using ObserverId = const void*;

// CFNotificationCallback. The object arrives as the text it is (a distributed notification's
// object is a string, if any); the Darwin centre never carries one. A macOS backend's
// trampoline turns the CFStringRef into text and leaves anything else absent.
using NotifyCallback = void (*)(NotifyCenterKind center, ObserverId observer, std::string_view name,
                                std::optional<std::string_view> object, const Dictionary* userInfo);

class NotifyCenters {
public:
    virtual ~NotifyCenters() = default;
    // CFNotificationCenterPostNotificationWithOptions; options as the platform's bits
    // (1 deliver immediately, 2 post to all sessions). The Darwin centre carries no user info.
    virtual void post(NotifyCenterKind center, std::string_view name, const Dictionary* userInfo,
                      std::uint32_t options) = 0;
    virtual void addObserver(NotifyCenterKind center, ObserverId observer, std::string name, NotifyCallback callback,
                             SuspensionBehavior behavior) = 0;
    virtual void removeObserver(NotifyCenterKind center, ObserverId observer, std::string_view name) = 0;
};

NotifyCenters& notifyCenters();

}  // namespace platform

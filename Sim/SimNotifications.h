// The simulated distributed notification centre, shared by the agent and the other
// applications on the desktop. Delivery is on the main queue, after the post.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Dispatch.h"
#include "Platform/Notifications.h"

namespace bus {
class NotificationBus;
}

namespace sim {

class Desktop;

struct PostedNotification {
    platform::Time time;
    platform::Notification notification;
    bool deliverImmediately = false;
};

// What an observer registered, for tests that check the registration itself.
struct ObserverRegistration {
    platform::ObserverId observer = nullptr;  // C level only; a Foundation-level one has a handle
    std::optional<std::string> name;
    std::optional<std::string> object;
    platform::SuspensionBehavior behavior = platform::SuspensionBehavior::coalesce;
};

class SimNotifications : public platform::DistributedNotificationCenter {
public:
    explicit SimNotifications(Desktop& desktop);
    ~SimNotifications() override;

    [[nodiscard]] platform::ObservationRef addObserver(std::optional<std::string> name,
                                                       std::optional<std::string> object,
                                                       platform::SuspensionBehavior behavior,
                                                       platform::NotificationHandler handler) override;
    void post(std::string name, std::optional<std::string> object, std::shared_ptr<const platform::Dictionary> userInfo,
              bool deliverImmediately) override;

    // World: another process (the companion) posts.
    void postFromOtherProcess(std::string name, std::optional<std::string> object = std::nullopt,
                              std::shared_ptr<const platform::Dictionary> userInfo = nullptr,
                              bool deliverImmediately = true);

    // World: the agent's process is suspended (hidden, inactive): observers that did not ask
    // for immediate delivery drop, coalesce or hold what arrives, as their behaviour says.
    void setSuspended(bool suspended);

    // The C-level distributed centre (SimNotifyCenters) is the same bus: its observers are kept
    // here beside the Foundation ones and hear the same posts, but each API removes only its own.
    void addCObserver(platform::ObserverId observer, std::string name, platform::SuspensionBehavior behavior,
                      platform::NotificationHandler handler);
    void removeCObserver(platform::ObserverId observer, std::string_view name);
    // The agent process ended: its observers, of both levels, went with it.
    void endAgentProcess();

    // Between processes: the agent's posts go out on the session bus too, and what other
    // processes of this desktop post there arrives as postFromOtherProcess, taken on the
    // desktop's thread by takeFromBus. False, with the reason, when no session bus is reachable:
    // notifications then stay within this process.
    bool joinSessionBus(std::string& reason);
    bool isOnSessionBus() const { return bus_ != nullptr; }
    // Delivers what arrived from the bus since the last call, in order; how many.
    std::size_t takeFromBus();
    // Readable when something arrived from the bus (for poll()); -1 when not on it.
    int busDescriptor() const;

    const std::vector<PostedNotification>& postedByAgent() const { return postedByAgent_; }
    // The live Foundation-level registrations (in the order they were made), and the C-level ones.
    std::vector<ObserverRegistration> registrations() const;
    std::vector<ObserverRegistration> cRegistrations() const;

    struct Registration;

private:
    void deliver(const platform::Notification& notification, bool deliverImmediately);
    void schedule(const std::shared_ptr<Registration>& registration, platform::Notification notification);

    std::vector<std::shared_ptr<Registration>> liveRegistrations() const;

    Desktop& desktop_;
    std::unique_ptr<bus::NotificationBus> bus_;
    // Every registration in the order it was made; a Foundation-level one is owned by its
    // handle, a C-level one by cRegistrations_ until removeCObserver.
    std::vector<std::weak_ptr<Registration>> registrations_;
    std::vector<std::shared_ptr<Registration>> cRegistrations_;
    std::vector<PostedNotification> postedByAgent_;
    bool isSuspended_ = false;
};

}  // namespace sim

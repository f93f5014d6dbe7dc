// Distributed notifications on the Linux desktop: the session bus carries posts between the
// agent and the companion (the bus code the simulator's console uses, scoped to the user's home),
// and delivery runs on the main queue. The C-level centres: the distributed one is the same bus;
// the Darwin one reaches the observers of this process only, as Linux has no system-wide notify
// centre. Observing and posting from any queue.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Linux/Problem.h"
#include "Platform/Dispatch.h"
#include "Platform/Notifications.h"

namespace bus {
class NotificationBus;
}

namespace linuxdesktop {

class LinuxNotifications : public platform::DistributedNotificationCenter {
public:
    LinuxNotifications(platform::Dispatch& dispatch, std::filesystem::path home);
    ~LinuxNotifications() override;
    LinuxNotifications(const LinuxNotifications&) = delete;
    LinuxNotifications& operator=(const LinuxNotifications&) = delete;

    // Joins the session bus and hears it on the main thread's loop (call there); the problem
    // when no session bus is reachable: posts then stay within this process.
    MaybeProblem joinSessionBus();
    bool isOnSessionBus() const;
    // Waits until every post has left this process (termination does this).
    void flush();

    platform::ObservationRef addObserver(std::optional<std::string> name, std::optional<std::string> object,
                                         platform::SuspensionBehavior behavior,
                                         platform::NotificationHandler handler) override;
    void post(std::string name, std::optional<std::string> object, std::shared_ptr<const platform::Dictionary> userInfo,
              bool deliverImmediately) override;

    // The C-level distributed centre's observers, kept beside the Foundation ones: they hear
    // the same posts, and each API removes only its own.
    void addCObserver(platform::ObserverId observer, std::string name, platform::NotificationHandler handler);
    void removeCObserver(platform::ObserverId observer, std::string_view name);

    struct Registration;

private:
    void deliver(const platform::Notification& notification);
    void takeFromBus();

    platform::Dispatch& dispatch_;
    std::filesystem::path home_;
    mutable std::mutex mutex_;
    std::unique_ptr<bus::NotificationBus> bus_;
    unsigned busWatch_ = 0;
    std::vector<std::weak_ptr<Registration>> registrations_;
    std::vector<std::shared_ptr<Registration>> cRegistrations_;
};

class LinuxNotifyCenters : public platform::NotifyCenters {
public:
    LinuxNotifyCenters(platform::Dispatch& dispatch, LinuxNotifications& distributed);
    ~LinuxNotifyCenters() override;

    void post(platform::NotifyCenterKind center, std::string_view name, const platform::Dictionary* userInfo,
              std::uint32_t options) override;
    void addObserver(platform::NotifyCenterKind center, platform::ObserverId observer, std::string name,
                     platform::NotifyCallback callback, platform::SuspensionBehavior behavior) override;
    void removeObserver(platform::NotifyCenterKind center, platform::ObserverId observer,
                        std::string_view name) override;

    struct DarwinObserver;

private:
    platform::Dispatch& dispatch_;
    LinuxNotifications& distributed_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<DarwinObserver>> darwinObservers_;
};

}  // namespace linuxdesktop

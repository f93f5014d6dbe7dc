// The simulated C-level notify centres. The distributed one is the bus of SimNotifications seen
// through the C functions: a post on either reaches the observers of both, and the agent's posts
// are recorded there alike. The Darwin centre carries names only. Callbacks run on the main
// queue, after the post, with an object that is the notification's text object (as a pointer to
// a std::string, where the platform gives a CFString) or null, and user info or null.
// Any queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Dispatch.h"
#include "Platform/Notifications.h"

namespace sim {

class Desktop;
class SimNotifications;

// One post of the agent through the C functions, with its parameters as given.
struct NotifyPost {
    platform::Time time;
    platform::NotifyCenterKind center = platform::NotifyCenterKind::darwin;
    std::string name;
    std::shared_ptr<const platform::Dictionary> userInfo;  // as passed; the Darwin centre drops it
    std::uint32_t options = 0;
};

// One C-level observer registration, as made.
struct NotifyRegistration {
    platform::NotifyCenterKind center = platform::NotifyCenterKind::darwin;
    platform::ObserverId observer = nullptr;
    std::string name;
    platform::SuspensionBehavior behavior = platform::SuspensionBehavior::deliverImmediately;
};

class SimNotifyCenters : public platform::NotifyCenters {
public:
    SimNotifyCenters(Desktop& desktop, SimNotifications& distributed);
    ~SimNotifyCenters() override;

    void post(platform::NotifyCenterKind center, std::string_view name, const platform::Dictionary* userInfo,
              std::uint32_t options) override;
    void addObserver(platform::NotifyCenterKind center, platform::ObserverId observer, std::string name,
                     platform::NotifyCallback callback, platform::SuspensionBehavior behavior) override;
    void removeObserver(platform::NotifyCenterKind center, platform::ObserverId observer,
                        std::string_view name) override;

    // World: another process posts on the Darwin centre (the distributed one is
    // SimNotifications::postFromOtherProcess).
    void postDarwinFromOtherProcess(const std::string& name);
    // The agent process ended: its Darwin observers went with it.
    void endAgentProcess() { darwinObservers_.clear(); }

    const std::vector<NotifyPost>& postedByAgent() const { return postedByAgent_; }
    std::vector<NotifyRegistration> registrations() const;

    struct DarwinObserver;

private:
    void deliverDarwin(const std::string& name);

    Desktop& desktop_;
    SimNotifications& distributed_;
    std::vector<std::shared_ptr<DarwinObserver>> darwinObservers_;
    std::vector<NotifyPost> postedByAgent_;
};

}  // namespace sim

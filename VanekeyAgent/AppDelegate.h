// The agent's one application delegate: the launch sequence, the global event monitor, the
// companion's notifications, the companion watch and the accessibility-trust monitor. Its state
// is touched on the main queue only; checkMainAppStatus and checkAccessibilityTrust run on their
// timers' queues and hand what they find to the main queue.
#pragma once

#include <memory>
#include <vector>

#include "Platform/Application.h"
#include "Platform/Dispatch.h"
#include "Platform/Events.h"
#include "Platform/Notifications.h"
#include "VanekeyAgent/QXFocusObserver.h"

class AppDelegate final : public platform::ApplicationDelegate, public std::enable_shared_from_this<AppDelegate> {
public:
    bool isFnKeyPressed() const { return isFnKeyPressed_; }
    bool isSettingLocation() const { return isSettingLocation_; }
    // The companion watch's and the trust monitor's sources, while they run.
    const platform::TimerSourceRef& timer() const { return timer_; }
    const platform::TimerSourceRef& permissionMonitorTimer() const { return permissionMonitorTimer_; }

    void applicationDidFinishLaunching(const platform::Notification& notification) override;
    void applicationWillTerminate(const platform::Notification& notification) override;
    bool applicationSupportsSecureRestorableState() override;

    void handleGlobalEvent(const platform::MonitorEvent& event);
    void handleLocation(const platform::Notification& notification);
    void handleMainAppTermination(const platform::Notification& notification);
    void handleRemoveTool(const platform::Notification& notification);
    void finishToolRemoval(bool success);

    void startMainAppStatusTimer();
    // The companion watch's tick, on the timer's queue; the firing source is handed in so
    // that it can be stopped from there without touching `timer_`.
    void checkMainAppStatus(const platform::TimerSourceRef& firingTimer);

    // The launch permission offer: only the build with version "2.3.0" and build "2025081101"
    // starts the permission watch, with the Accessibility permission alone.
    bool shouldShowPermissionWindow();
    void showPermissionWindow();

    // The accessibility-trust monitor: checks once a second on its own queue until the first
    // trusted check arms the keyboard tap on the main queue.
    void startPermissionMonitorTimer();
    void checkAccessibilityTrust();
    void applyAccessibilityTrust(bool trusted);

private:
    void installGlobalMonitor();
    void registerCompanionObservers();

    bool isFnKeyPressed_ = false;
    bool isSettingLocation_ = false;
    // The companion watch cancels its own source from its queue and leaves clearing the field
    // to the main queue.
    platform::TimerSourceRef timer_;
    platform::TimerSourceRef permissionMonitorTimer_;
    // The subscriptions end with the delegate, when the process ends.
    platform::ObservationRef globalMonitor_;
    std::vector<platform::ObservationRef> companionObservers_;
    // Application defaults and focus following, for the settings that ask for them.
    QXFocusObserver focusObserver_;
};

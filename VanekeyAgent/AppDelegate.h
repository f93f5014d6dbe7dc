// The agent's one application delegate: the launch sequence, the global event monitor, the
// companion's notifications, the companion watch and the accessibility-trust monitor. Main
// queue, except checkMainAppStatus and checkAccessibilityTrust.
#pragma once

#include <memory>
#include <vector>

#include "Platform/Application.h"
#include "Platform/Dispatch.h"
#include "Platform/Events.h"
#include "Platform/Notifications.h"

class AppDelegate final : public platform::ApplicationDelegate, public std::enable_shared_from_this<AppDelegate> {
public:
    bool isFnKeyPressed = false;
    bool isSettingLocation = false;
    // Written on the main queue only; the companion watch cancels its own source from its
    // queue and leaves clearing the field to the main queue.
    platform::TimerSourceRef timer;
    platform::TimerSourceRef permissionMonitorTimer;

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
    // that it can be stopped from there without touching `timer`.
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

    // The subscriptions end with the delegate, when the process ends.
    platform::ObservationRef globalMonitor_;
    std::vector<platform::ObservationRef> companionObservers_;
};

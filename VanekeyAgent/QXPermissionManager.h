// The one permission manager: the live test of each permission kind, the operations that lead
// the user to each permission's settings pane, and the watch that brings the permission window
// up while a permission is missing and closes it once all are granted. The tests and the
// operations keep no state; the watch's state is touched on the main queue only, where the
// watch's run-loop timer fires and the window's buttons act. Main queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Dispatch.h"
#include "Platform/RunLoop.h"
#include "VanekeyAgent/QXPermissionAuthType.h"
#include "VanekeyAgent/QXPermissionModel.h"

class QXPermissionWindowController;

class QXPermissionManager : public std::enable_shared_from_this<QXPermissionManager> {
public:
    // The settings panes, opened with the default handler.
    static constexpr std::string_view accessibilitySettingURL =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
    static constexpr std::string_view screenCaptureSettingURL =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
    static constexpr std::string_view fullDiskAccessSettingURL =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";

    // Made on first use and kept until the process ends; callbacks hold it weakly.
    static std::shared_ptr<QXPermissionManager> shared();

    // The window while one is held, the watched list and the watch's timer.
    const std::shared_ptr<QXPermissionWindowController>& permissionWC() const { return permissionWC_; }
    const std::vector<QXPermissionModelRef>& authTypes() const { return authTypes_; }
    const platform::RunLoopTimerRef& monitorTimer() const { return monitorTimer_; }
    // Run after the manager's own reaction to the window's buttons; optional.
    void setSkipHandler(std::function<void()> handler) { skipHandler_ = std::move(handler); }
    void setQuitHandler(std::function<void()> handler) { quitHandler_ = std::move(handler); }
    void setAllAuthPassedHandler(std::function<void()> handler) { allAuthPassedHandler_ = std::move(handler); }
    // The tutorial page that the permission window's tutorial button opens; empty: none.
    const std::string& tutorialLink() const { return tutorialLink_; }
    void setTutorialLink(std::string link) { tutorialLink_ = std::move(link); }

    // The watch: a tick every second on the calling thread's run loop.
    static constexpr platform::Duration kMonitorInterval = std::chrono::seconds(1);
    // Failed tests before the window is brought to the front (again).
    static constexpr std::int64_t kFailedTestsBeforeShowing = 3;

    // Watches the models from now on, testing them every `repeat` ticks and refreshing a held
    // window on the ticks between. Replaces the list and the timer; the counters and a held
    // window stay.
    void monitorPermissionAuthTypes(std::vector<QXPermissionModelRef> models, std::int64_t repeat);
    void monitorTick(const std::vector<QXPermissionModelRef>& models, std::int64_t repeat);
    // The window's reactions. All granted: the window goes, the watch goes on. Skip: the window
    // and the watch end for good. Quit: only quitHandler; the window ends the process.
    void handleAllAuthPassed();
    void handleSkip();
    void handleQuit();

    bool isSkipped() const { return skipped_; }
    // Every watched permission granted, tested in list order up to the first that is not; an
    // empty list passes.
    bool allAuthPassed() const;

    // The process is trusted for accessibility (the plain query, no prompt).
    static bool getPrivacyAccessibilityIsEnabled();
    // Inferred from the window list: another application's window (not the Dock's) shows its
    // title only to a process that may record the screen. Always true before 10.15.
    static bool getScreenCaptureIsEnabled();
    // Inferred from files that only a process with Full Disk Access may open.
    static bool getFullDiskAccessIsEnabled();
    // The live test of a kind; `none` always passes.
    static bool isGranted(QXPermissionAuthType authType);
    // The Full Disk Access probes in the order they are tried. A sandboxed process without a
    // home in the user database has no home probes: the two absolute paths remain.
    static std::vector<std::string> fullDiskAccessProbePaths();

    // Opens the Accessibility pane, then posts a left-button release at the pointer.
    void openPrivacyAccessibilitySetting();
    // From 10.15 on: asks for screen recording (11 and later) or captures one pixel (10.15),
    // which makes the system ask, then opens the pane from the main queue. Nothing before 10.15.
    void openScreenCaptureSetting();
    void openFullDiskAccessSetting();

private:
    std::shared_ptr<QXPermissionWindowController> permissionWC_;
    std::vector<QXPermissionModelRef> authTypes_;
    platform::RunLoopTimerRef monitorTimer_;
    bool skipped_ = false;
    std::function<void()> skipHandler_;
    std::function<void()> quitHandler_;
    std::function<void()> allAuthPassedHandler_;
    std::string tutorialLink_;
    // Ticks since the last test, and failed tests since the window was last brought up.
    std::int64_t second_ = 0;
    std::int64_t retryCount_ = 0;
};

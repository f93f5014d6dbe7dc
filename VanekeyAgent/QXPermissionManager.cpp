#include "VanekeyAgent/QXPermissionManager.h"

#include <limits>
#include <optional>
#include <utility>

#include "Platform/Accessibility.h"
#include "Platform/Dispatch.h"
#include "Platform/Events.h"
#include "Platform/Geometry.h"
#include "Platform/ProcessLocal.h"
#include "Platform/System.h"
#include "Platform/Value.h"
#include "Platform/WindowServer.h"
#include "Platform/Workspace.h"
#include "VanekeyAgent/QXPermissionWindowController.h"

namespace {
// kCGWindowListOptionOnScreenOnly, kCGNullWindowID, kCGWindowImageDefault.
constexpr std::uint32_t kWindowListOptionOnScreenOnly = 1;
constexpr std::uint32_t kNullWindowID = 0;
constexpr std::uint32_t kWindowImageDefault = 0;
// kCGEventLeftMouseUp, kCGMouseButtonLeft, kCGHIDEventTap.
constexpr std::uint32_t kLeftMouseUp = 2;
constexpr std::uint32_t kMouseButtonLeft = 0;
constexpr std::uint32_t kHIDEventTap = 0;

constexpr platform::OperatingSystemVersion kCatalina{10, 15, 0};
constexpr platform::OperatingSystemVersion kBigSur{11, 0, 0};

constexpr std::string_view kSandboxContainerVariable = "APP_SANDBOX_CONTAINER_ID";

// The Dock names its windows for every process, so its titles say nothing about permission.
constexpr std::string_view kDockExecutableName = "Dock";

bool isOlderThan(const platform::OperatingSystemVersion& version) {
    return platform::system().operatingSystemVersion() < version;
}

// The home the Full Disk Access probes are found under: inside a sandbox the real one from the
// user database, as the sandbox's own home holds no protected files. Absent (and never the root
// folder) when there is none.
std::optional<std::string> probeHome() {
    auto& system = platform::system();
    std::optional<std::string> home = system.environmentVariable(kSandboxContainerVariable)
                                          ? system.userDatabaseHomeDirectory()
                                          : std::optional<std::string>(system.homeDirectory());
    if (home && home->empty()) return std::nullopt;
    return home;
}

// Whether one window description shows a title of another application than the agent or the
// Dock.
bool isTitledWindowOfAnotherApp(const platform::Dictionary& window, platform::ProcessId ownPid) {
    auto title = platform::stringFor(window, "kCGWindowName");
    if (!title || title->empty()) return false;
    auto owner = platform::integerFor(window, "kCGWindowOwnerPID");
    if (!owner || *owner < std::numeric_limits<std::int32_t>::min() ||
        *owner > std::numeric_limits<std::int32_t>::max()) {
        return false;
    }
    auto pid = static_cast<platform::ProcessId>(*owner);
    if (pid == ownPid) return false;
    auto app = platform::workspace().runningApplication(pid);
    if (!app || !app->executablePath) return false;
    return platform::lastPathComponent(*app->executablePath) != kDockExecutableName;
}
}  // namespace

std::shared_ptr<QXPermissionManager> QXPermissionManager::shared() {
    static auto* const manager = new platform::ProcessLocal<std::shared_ptr<QXPermissionManager>>();
    return manager->get(
        [] { return std::make_unique<std::shared_ptr<QXPermissionManager>>(std::make_shared<QXPermissionManager>()); });
}

bool QXPermissionManager::allAuthPassed() const {
    for (const auto& model : authTypes_) {
        if (!isGranted(model->authType)) return false;
    }
    return true;
}

void QXPermissionManager::monitorPermissionAuthTypes(std::vector<QXPermissionModelRef> models, std::int64_t repeat) {
    authTypes_ = models;
    if (monitorTimer_) monitorTimer_->invalidate();
    std::weak_ptr<QXPermissionManager> weak = weak_from_this();
    monitorTimer_ = platform::runLoops().currentRunLoop().scheduleRepeatingTimer(
        kMonitorInterval, [weak, models = std::move(models), repeat](platform::RunLoopTimer&) {
            if (auto self = weak.lock()) self->monitorTick(models, repeat);
        });
}

void QXPermissionManager::monitorTick(const std::vector<QXPermissionModelRef>& models, std::int64_t repeat) {
    // Held for the tick: a refresh that finds everything granted lets the window go.
    std::shared_ptr<QXPermissionWindowController> window = permissionWC_;
    ++second_;
    if (second_ < repeat) {
        if (window) window->permissionVC()->updateAuthStatus();
        return;
    }
    second_ = 0;
    if (allAuthPassed()) {
        if (window) handleAllAuthPassed();
        return;
    }
    ++retryCount_;
    if (retryCount_ < kFailedTestsBeforeShowing) return;
    retryCount_ = 0;
    if (!permissionWC_) {
        permissionWC_ = std::make_shared<QXPermissionWindowController>();
        const auto& controller = permissionWC_->permissionVC();
        // Weak: the manager owns the window, which must not own the manager back.
        std::weak_ptr<QXPermissionManager> weak = weak_from_this();
        controller->allAuthPassedHandler = [weak] {
            if (auto self = weak.lock()) self->handleAllAuthPassed();
        };
        controller->skipHandler = [weak] {
            if (auto self = weak.lock()) self->handleSkip();
        };
        controller->quitHandler = [weak] {
            if (auto self = weak.lock()) self->handleQuit();
        };
        // The assignment rebuilds the rows and sizes the window.
        controller->setAuthTypes(models);
    }
    // Also a window that the user closed comes back, the same one.
    permissionWC_->window()->orderFrontRegardless();
}

void QXPermissionManager::handleAllAuthPassed() {
    if (auto window = std::exchange(permissionWC_, nullptr)) window->close();
    if (allAuthPassedHandler_) {
        auto handler = allAuthPassedHandler_;
        handler();
    }
}

void QXPermissionManager::handleSkip() {
    if (auto window = std::exchange(permissionWC_, nullptr)) window->close();
    if (monitorTimer_) {
        monitorTimer_->invalidate();
        monitorTimer_.reset();
    }
    skipped_ = true;
    if (skipHandler_) {
        auto handler = skipHandler_;
        handler();
    }
}

void QXPermissionManager::handleQuit() {
    if (quitHandler_) {
        auto handler = quitHandler_;
        handler();
    }
}

bool QXPermissionManager::getPrivacyAccessibilityIsEnabled() { return platform::accessibility().isProcessTrusted(); }

bool QXPermissionManager::getScreenCaptureIsEnabled() {
    if (isOlderThan(kCatalina)) return true;
    auto current = platform::workspace().currentApplication();
    platform::ProcessId ownPid = current ? current->processIdentifier : 0;
    auto list = platform::windowServer().copyWindowList(kWindowListOptionOnScreenOnly, kNullWindowID);
    if (!list) return false;
    const platform::Array* windows = list->asArray();
    if (!windows) return false;
    // A list with anything but descriptions in it is not one the test can read.
    for (const auto& window : *windows) {
        if (!window.asDictionary()) return false;
    }
    for (const auto& window : *windows) {
        if (isTitledWindowOfAnotherApp(*window.asDictionary(), ownPid)) return true;
    }
    return false;
}

std::vector<std::string> QXPermissionManager::fullDiskAccessProbePaths() {
    std::vector<std::string> paths;
    if (auto home = probeHome()) {
        paths.push_back(*home + "/Library/Safari/CloudTabs.db");
        paths.push_back(*home + "/Library/Safari/Bookmarks.plist");
    }
    paths.emplace_back("/Library/Application Support/com.apple.TCC/TCC.db");
    paths.emplace_back("/Library/Preferences/com.apple.TimeMachine.plist");
    return paths;
}

bool QXPermissionManager::getFullDiskAccessIsEnabled() {
    for (const auto& path : fullDiskAccessProbePaths()) {
        if (platform::system().canOpenForReading(path)) return true;
    }
    return false;
}

bool QXPermissionManager::isGranted(QXPermissionAuthType authType) {
    switch (authType) {
        case QXPermissionAuthType::none:
            return true;
        case QXPermissionAuthType::accessibility:
            return getPrivacyAccessibilityIsEnabled();
        case QXPermissionAuthType::fullDisk:
            return getFullDiskAccessIsEnabled();
        case QXPermissionAuthType::screenCapture:
            return getScreenCaptureIsEnabled();
    }
    return false;
}

void QXPermissionManager::openPrivacyAccessibilitySetting() {
    platform::workspace().openURL(accessibilitySettingURL);
    // A release of the left button where the pointer is, after the pane was asked to open.
    auto& events = platform::events();
    auto location = events.pointerLocation();
    if (!location) return;
    auto release = events.makeMouseEvent(kLeftMouseUp, *location, kMouseButtonLeft);
    if (release) events.postEvent(kHIDEventTap, release);
}

void QXPermissionManager::openScreenCaptureSetting() {
    if (isOlderThan(kCatalina)) return;
    if (isOlderThan(kBigSur)) {
        platform::windowServer().captureImage(platform::makeRect(0, 0, 1, 1), kWindowListOptionOnScreenOnly,
                                              kNullWindowID, kWindowImageDefault);
    } else {
        platform::windowServer().requestScreenCaptureAccess();
    }
    // Queued, so that the pane opens after the system was asked.
    platform::mainQueue()->async([] { platform::workspace().openURL(screenCaptureSettingURL); });
}

void QXPermissionManager::openFullDiskAccessSetting() { platform::workspace().openURL(fullDiskAccessSettingURL); }

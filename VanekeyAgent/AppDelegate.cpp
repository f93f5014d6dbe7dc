#include "VanekeyAgent/AppDelegate.h"

#include <string>

#include "Platform/Accessibility.h"
#include "Platform/Bundle.h"
#include "Platform/RunLoop.h"
#include "Platform/Value.h"
#include "VanekeyAgent/Bundler.h"
#include "VanekeyAgent/QXCompanionProtocol.h"
#include "VanekeyAgent/QXInputMonitor.h"
#include "VanekeyAgent/QXKeyboardEventListener.h"
#include "VanekeyAgent/QXPermissionManager.h"
#include "VanekeyAgent/QXPermissionModel.h"
#include "VanekeyAgent/QXPermissionResources.h"
#include "VanekeyAgent/QXPrivilegedTool.h"
#include "VanekeyAgent/QXSharedSettings.h"
#include "VanekeyAgent/QXUIFocusManager.h"

namespace {
// NSEventType values, the monitor's mask (bits 1, 2 and 12: the three types) and
// NSEventModifierFlagFunction.
constexpr std::uint32_t kLeftMouseDown = 1;
constexpr std::uint32_t kLeftMouseUp = 2;
constexpr std::uint32_t kFlagsChanged = 12;
constexpr std::uint64_t kGlobalMonitorMask = 4102;
constexpr std::uint64_t kFunctionKeyFlag = 0x800000;

constexpr platform::Duration kMainAppCheckInterval = platform::seconds(5.0);
constexpr platform::Duration kAccessibilityCheckInterval = platform::seconds(1.0);
constexpr std::string_view kAccessibilityMonitorQueueLabel = "com.VanekeyAgent.accessibility.monitor";

// The one build that offers the permission window at launch, and its test period in ticks.
constexpr std::string_view kPermissionOfferVersion = "2.3.0";
constexpr std::string_view kPermissionOfferBuild = "2025081101";
constexpr std::int64_t kPermissionTestPeriod = 2;
}  // namespace

void AppDelegate::applicationDidFinishLaunching(const platform::Notification&) {
    // The order matters: the companion watch runs first (its first check is due at once), the
    // permission offer and the trust monitor come next (its first check arms the tap at once),
    // and the observers come last, so a companion notification sent during launch is not seen.
    // The settings are read beside all this, off the main thread: the tap is armed without
    // waiting for them, and keys pass untouched until they are in.
    startMainAppStatusTimer();
    if (shouldShowPermissionWindow()) showPermissionWindow();
    startPermissionMonitorTimer();
    QXInputMonitor::deriveLocationIndexes();
    // Once the settings are in, the tap holds what can be forced.
    QXSharedSettings::loadInBackground([] { QXKeyboardEventListener::shared().updateHeldKeys(); });
    installGlobalMonitor();
    focusObserver_.start();
    registerCompanionObservers();
}

void AppDelegate::applicationWillTerminate(const platform::Notification&) {
    // Every way the agent ends comes here. A key forced to ABC would otherwise leave the user
    // in ABC: its restore is queued for after the key-up, and the queue ends with the process.
    QXKeyboardEventListener::shared().restoreInputSourceBeforeTermination();
}

bool AppDelegate::applicationSupportsSecureRestorableState() { return true; }

void AppDelegate::installGlobalMonitor() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // Kept for the life of the delegate, that is of the process. A monitor that cannot be
    // installed leaves the agent without clicks, which nothing could report to.
    globalMonitor_ =
        platform::events().addGlobalMonitor(kGlobalMonitorMask, [weak](const platform::MonitorEvent& event) {
            if (auto self = weak.lock()) self->handleGlobalEvent(event);
        });
}

void AppDelegate::registerCompanionObservers() {
    auto& center = platform::distributedNotificationCenter();
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto observe = [&](std::string_view name, std::optional<std::string> object,
                       void (AppDelegate::*handler)(const platform::Notification&)) {
        companionObservers_.push_back(center.addObserver(std::string(name), std::move(object),
                                                         platform::SuspensionBehavior::deliverImmediately,
                                                         [weak, handler](const platform::Notification& notification) {
                                                             if (auto self = weak.lock())
                                                                 ((*self).*handler)(notification);
                                                         }));
    };
    observe(QXCompanionProtocol::startSetUpSwitchInputByLocation, std::nullopt, &AppDelegate::handleLocation);
    observe(QXCompanionProtocol::stopSetUpSwitchInputByLocation, std::nullopt, &AppDelegate::handleLocation);
    observe(QXCompanionProtocol::terminateVanekeyAgent, std::string(QXCompanionProtocol::agentBundleIdentifier),
            &AppDelegate::handleMainAppTermination);
    // Honoured from any sender: distributed notifications carry no sender identity, so an
    // object filter would authenticate nothing and would break what the companion posts. The
    // administrator prompt is the guard.
    observe(QXCompanionProtocol::uninstallVanekeyAgent, std::nullopt, &AppDelegate::handleRemoveTool);
}

void AppDelegate::handleGlobalEvent(const platform::MonitorEvent& event) {
    if (event.type == kFlagsChanged) isFnKeyPressed_ = (event.modifierFlags & kFunctionKeyFlag) != 0;
    switch (event.type) {
        case kLeftMouseDown:
            // Every press, whatever the Fn key and the set-up mode.
            QXInputMonitor::handleMouseDown();
            focusObserver_.noteMouseDown();
            break;
        case kLeftMouseUp:
            if (isFnKeyPressed_ && isSettingLocation_) QXUIFocusManager::saveCurrentLocation();
            break;
        default:
            break;
    }
}

void AppDelegate::handleLocation(const platform::Notification& notification) {
    if (notification.name == QXCompanionProtocol::startSetUpSwitchInputByLocation) {
        isSettingLocation_ = true;
    } else if (notification.name == QXCompanionProtocol::stopSetUpSwitchInputByLocation) {
        isSettingLocation_ = false;
    }
}

void AppDelegate::handleMainAppTermination(const platform::Notification& notification) {
    if (notification.name == QXCompanionProtocol::terminateVanekeyAgent) platform::application().terminate(this);
}

void AppDelegate::handleRemoveTool(const platform::Notification&) {
    auto self = shared_from_this();
    // Where the agent is installed (on macOS, where the companion installs it); removal deletes
    // exactly this bundle, wherever the running agent lies.
    const std::string toolBundlePath = platform::bundles().installedAgentBundlePath();
    QXPrivilegedTool::removeItemWithAdministratorPrivileges(toolBundlePath,
                                                            [self](bool success) { self->finishToolRemoval(success); });
}

void AppDelegate::finishToolRemoval(bool success) {
    if (!success) return;
    platform::distributedNotificationCenter().post(std::string(QXCompanionProtocol::uninstallVanekeyAgentDidRemove),
                                                   std::nullopt, nullptr, true);
    platform::application().terminate(this);
}

void AppDelegate::startMainAppStatusTimer() {
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    auto& dispatch = platform::dispatch();
    auto source = dispatch.makeTimerSource(dispatch.globalQueue(platform::QualityOfService::background));
    source->schedule(dispatch.now(), kMainAppCheckInterval, platform::Duration::zero());
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    std::weak_ptr<platform::TimerSource> weakSource = source;
    source->setEventHandler([weak, weakSource] {
        auto self = weak.lock();
        auto firing = weakSource.lock();
        if (self && firing) self->checkMainAppStatus(firing);
    });
    source->resume();
    timer_ = std::move(source);
}

void AppDelegate::checkMainAppStatus(const platform::TimerSourceRef& firingTimer) {
    if (QXSharedSettings::isCompanionRunning()) return;
    // Cancelling here makes this the last check, however long the main queue takes to get
    // to the termination; the field itself is only touched on the main queue.
    firingTimer->cancel();
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    platform::mainQueue()->async([weak, firingTimer] {
        auto self = weak.lock();
        if (!self) return;
        if (self->timer_ == firingTimer) self->timer_.reset();
        platform::application().terminate(self.get());
    });
}

bool AppDelegate::shouldShowPermissionWindow() {
    platform::BundleRef main = platform::bundles().mainBundle();
    std::shared_ptr<const platform::Dictionary> info = main ? main->infoDictionary() : nullptr;
    auto textFor = [&](std::string_view key, std::string_view fallback) {
        std::optional<std::string_view> text = info ? platform::stringFor(*info, key) : std::nullopt;
        return std::string(text.value_or(fallback));
    };
    if (textFor("CFBundleShortVersionString", "0.0.0") != kPermissionOfferVersion) return false;
    return textFor("CFBundleVersion", "0") == kPermissionOfferBuild;
}

void AppDelegate::showPermissionWindow() {
    auto model = std::make_shared<QXPermissionModel>(QXPermissionAuthType::accessibility,
                                                     Bundler::shared().localizedString(Bundler::permissionDescKey));
    auto manager = QXPermissionManager::shared();
    manager->monitorPermissionAuthTypes({model}, kPermissionTestPeriod);
    manager->setTutorialLink(QXPermissionResources::tutorialLink());
}

void AppDelegate::startPermissionMonitorTimer() {
    if (permissionMonitorTimer_) return;
    auto& dispatch = platform::dispatch();
    auto source = dispatch.makeTimerSource(dispatch.makeSerialQueue(std::string(kAccessibilityMonitorQueueLabel)));
    source->schedule(dispatch.now(), kAccessibilityCheckInterval, platform::Duration::zero());
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    source->setEventHandler([weak] {
        if (auto self = weak.lock()) self->checkAccessibilityTrust();
    });
    permissionMonitorTimer_ = source;
    source->resume();
}

void AppDelegate::checkAccessibilityTrust() {
    bool trusted = platform::accessibility().isProcessTrusted();
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    platform::mainQueue()->async([weak, trusted] {
        if (auto self = weak.lock()) self->applyAccessibilityTrust(trusted);
    });
}

void AppDelegate::applyAccessibilityTrust(bool trusted) {
    auto& listener = QXKeyboardEventListener::shared();
    if (trusted) {
        // Not retried when it fails: the monitor ends with the first trusted check either way.
        (void)listener.startEventTap();
        if (permissionMonitorTimer_) {
            permissionMonitorTimer_->cancel();
            permissionMonitorTimer_.reset();
        }
        return;
    }
    listener.stopEventTap();
}

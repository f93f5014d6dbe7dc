#include "VanekeyAgent/QXFocusObserver.h"

#include <optional>
#include <string>

#include "Platform/Accessibility.h"
#include "Platform/UserDefaults.h"
#include "VanekeyAgent/QXInputMonitor.h"
#include "VanekeyAgent/QXSharedSettings.h"

void QXFocusObserver::start() {
    // The handlers run on the main queue, where this object lives until the process ends.
    activation_ = platform::workspace().observeFrontmostApplication(
        [this](const platform::ApplicationRef& application) { handleFrontmostApplication(application); });
    focus_ = platform::accessibility().observeFocusedElement([this] { handleFocusChange(); });
}

void QXFocusObserver::handleFrontmostApplication(const platform::ApplicationRef& application) {
    if (!application || !application->bundleIdentifier) return;
    // As for a click: nothing is switched for a companion that is not there, nor waited for.
    if (!QXSharedSettings::isCompanionRunning() || !QXSharedSettings::isLoaded()) return;
    const platform::UserDefaultsRef settings = QXSharedSettings::open();
    if (!settings) return;
    if (std::optional<std::string> inputSourceID =
            QXSharedSettings::appInputSource(*settings, *application->bundleIdentifier)) {
        QXInputMonitor::selectInputSource(*inputSourceID);
    }
    // The keyboard focus moved into the application's focused element: a recorded place there
    // decides over the default, whichever of the two changes the platform tells first.
    if (!isClickCheckPending() && QXSharedSettings::isSwitchOnFocusChangeEnabled(*settings)) {
        QXInputMonitor::checkAndSwitchInput();
    }
}

bool QXFocusObserver::isClickCheckPending() const {
    return lastMouseDown_ && platform::now() - *lastMouseDown_ <= QXInputMonitor::checkDelay;
}

void QXFocusObserver::handleFocusChange() {
    if (isClickCheckPending()) return;
    if (!QXSharedSettings::isCompanionRunning() || !QXSharedSettings::isLoaded()) return;
    const platform::UserDefaultsRef settings = QXSharedSettings::open();
    if (!settings || !QXSharedSettings::isSwitchOnFocusChangeEnabled(*settings)) return;
    QXInputMonitor::checkAndSwitchInput();
}

/*
 * Answers the agent's window-list and screen-capture calls from one in-memory list of windows,
 * kept front to back so that a list call can simply walk it. The world side adds and removes
 * windows and sets the permission, while the system version decides which privacy rules apply. One
 * permission value links the calls: the first supported request or capture that finds it undecided
 * turns it to denied, and after that only setScreenRecording changes it. Owners are looked up in
 * the simulated workspace during each list call, so titles and names follow the processes running
 * at that moment.
 */
#include "Sim/SimWindowServer.h"

#include <algorithm>

#include "Sim/Desktop.h"
#include "Sim/SimSystem.h"
#include "Sim/SimWorkspace.h"

namespace sim {

namespace {
// kCGWindowListOptionAll, kCGWindowListOptionOnScreenOnly.
constexpr std::uint32_t kListAll = 0;
constexpr std::uint32_t kListOnScreenOnly = 1;

constexpr platform::OperatingSystemVersion kCatalina{10, 15, 0};
constexpr platform::OperatingSystemVersion kBigSur{11, 0, 0};

platform::Value boundsValue(const platform::Rect& rect) {
    return platform::Value(platform::Dictionary{{"X", platform::Value(rect.minX())},
                                                {"Y", platform::Value(rect.minY())},
                                                {"Width", platform::Value(rect.width())},
                                                {"Height", platform::Value(rect.height())}});
}
}  // namespace

SimWindowServer::SimWindowServer(Desktop& desktop) : desktop_(desktop) {}

bool SimWindowServer::isTitleVisible(const WindowSpec& window) const {
    // Before 10.15 there was no screen-recording permission: every title was readable.
    if (desktop_.system().operatingSystemVersion() < kCatalina) return true;
    // Undecided and denied are treated alike here: a list call made before the user was ever asked
    // hides titles and does not itself raise the question.
    if (screenRecording_ == ScreenRecordingPermission::granted) return true;
    if (window.owner == desktop_.workspace().agentPid()) return true;
    auto owner = desktop_.workspace().runningApplication(window.owner);
    // A pid without an entry in the workspace counts as a system process. The null test has to
    // come first because it guards the dereference. Windows that outlive their application's
    // quit() fall under this case too, as quit() changes the application list but no windows.
    return !owner || owner->bundleIdentifier == kDockBundleIdentifier;
}

std::optional<platform::Value> SimWindowServer::copyWindowList(std::uint32_t options, std::uint32_t relativeToWindow) {
    // Tested before the failure and raw-list settings, so an unsupported call is reported even
    // while the list is set to fail.
    if ((options != kListAll && options != kListOnScreenOnly) || relativeToWindow != 0) {
        desktop_.reportViolation("CGWindowListCopyWindowInfo with options " + std::to_string(options) +
                                 " relative to window " + std::to_string(relativeToWindow) +
                                 " is not simulated by this desktop");
        return std::nullopt;
    }
    if (listFails_) return std::nullopt;
    // Handed out as it stands, whatever the options: no on-screen filter and no hiding of titles.
    // A failing list takes precedence when both are set.
    if (rawList_) return rawList_;
    platform::Array list;
    for (const auto& [number, window] : windows_) {
        if (options == kListOnScreenOnly && !window.isOnScreen) continue;
        platform::Dictionary entry{
            {"kCGWindowNumber", platform::Value(static_cast<std::int64_t>(number))},
            {"kCGWindowLayer", platform::Value(window.layer)},
            {"kCGWindowOwnerPID", platform::Value(static_cast<std::int64_t>(window.owner))},
            {"kCGWindowBounds", boundsValue(window.bounds)},
            {"kCGWindowAlpha", platform::Value(1.0)},
            {"kCGWindowSharingState", platform::Value(1)},
            {"kCGWindowStoreType", platform::Value(1)},
        };
        // A name given in the spec wins, even an empty one. If the spec has none and the owner is
        // not a running application, the entry has no owner-name key.
        std::optional<std::string> ownerName = window.ownerName;
        if (!ownerName) {
            if (auto app = desktop_.workspace().runningApplication(window.owner)) ownerName = app->localizedName;
        }
        if (ownerName) entry.emplace("kCGWindowOwnerName", platform::Value(*ownerName));
        // A hidden title leaves the key out, exactly as a window without a title does, so the
        // entry does not tell the two apart.
        if (window.title && isTitleVisible(window)) entry.emplace("kCGWindowName", platform::Value(*window.title));
        // With kListAll, an off-screen window is recognised by the absence of this key, not by a
        // false value.
        if (window.isOnScreen) entry.emplace("kCGWindowIsOnscreen", platform::Value(true));
        list.emplace_back(std::move(entry));
    }
    return platform::Value(std::move(list));
}

// Returns the text for the effect record and moves the state on. Two calls starting from undecided
// give "the user is asked" and then "denied already".
std::string SimWindowServer::askOnce() {
    switch (screenRecording_) {
        case ScreenRecordingPermission::undecided:
            // The prompt lists the agent in the settings, unticked: the answer stays no until
            // the user grants it there.
            screenRecording_ = ScreenRecordingPermission::denied;
            return "the user is asked";
        case ScreenRecordingPermission::granted:
            return "granted already";
        case ScreenRecordingPermission::denied:
            return "denied already";
    }
    return {};
}

bool SimWindowServer::requestScreenCaptureAccess() {
    if (desktop_.system().operatingSystemVersion() < kBigSur) {
        // The function is weakly linked: calling it on an older system is a crash.
        desktop_.reportViolation("CGRequestScreenCaptureAccess does not exist before macOS 11");
        return false;
    }
    // askOnce() runs as an argument, so the state has already changed when it is read below: a
    // first request returns false. Unlike captureImage, this records an effect even when the
    // answer was settled before.
    desktop_.record(EffectKind::screenCaptureRequested, "CGRequestScreenCaptureAccess", askOnce());
    return screenRecording_ == ScreenRecordingPermission::granted;
}

bool SimWindowServer::captureImage(platform::Rect rect, std::uint32_t listOptions, std::uint32_t windowId,
                                   std::uint32_t imageOptions) {
    // Logged before any check, so captures() also holds calls that fail. An empty rectangle
    // returns before the permission step and leaves an undecided state undecided.
    captures_.push_back(CaptureCall{rect, listOptions, windowId, imageOptions});
    if (rect.width() <= 0 || rect.height() <= 0) return false;
    // From 10.15 on, a capture asks the user once; without permission the image shows the
    // desktop only, but it is made.
    if (desktop_.system().operatingSystemVersion() >= kCatalina &&
        screenRecording_ == ScreenRecordingPermission::undecided) {
        desktop_.record(EffectKind::screenCaptureRequested, "CGWindowListCreateImage", askOnce());
    }
    return true;
}

std::uint32_t SimWindowServer::addWindow(WindowSpec spec) {
    // Numbers count up from 100 and are not handed out again after a removal, so removeWindow
    // matches at most one window.
    std::uint32_t number = nextNumber_++;
    // Higher layers lie in front; a new window opens in front of its layer.
    auto at = std::find_if(windows_.begin(), windows_.end(),
                           [&](const SimWindow& window) { return window.spec.layer <= spec.layer; });
    // With layers 25, 20, 0, 0 in the list, a new window of layer 0 goes in at index 2, ahead of
    // both its peers; one below every layer goes to the end. The spec is moved only now, since the
    // search reads its layer.
    windows_.insert(at, SimWindow{number, std::move(spec)});
    return number;
}

bool SimWindowServer::removeWindow(std::uint32_t number) {
    return std::erase_if(windows_, [number](const SimWindow& window) { return window.number == number; }) > 0;
}

std::size_t SimWindowServer::removeWindowsOf(platform::ProcessId owner) {
    return std::erase_if(windows_, [owner](const SimWindow& window) { return window.spec.owner == owner; });
}

}  // namespace sim

// The simulated window server: the windows on the desktop, the screen-recording permission that
// decides whose window titles a process may read, and the screen-capture request. Titles of
// other processes' windows reach the agent only while screen recording is granted, except for
// the windows of the Dock and of processes that are not applications (the window server's own
// menu bar), which the platform names for everybody; the agent's own titles are always there.
// Any queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Geometry.h"
#include "Platform/Value.h"
#include "Platform/WindowServer.h"
#include "Platform/Workspace.h"

namespace sim {

class Desktop;

// A window to put on the desktop.
struct WindowSpec {
    platform::ProcessId owner = 0;
    // The owner's name as the window server reports it; absent: the running application's
    // localised name, if any.
    std::optional<std::string> ownerName;
    std::optional<std::string> title;  // absent: the window has no title at all
    std::int64_t layer = 0;            // 0 normal windows, 20 the Dock, 25 the menu bar
    platform::Rect bounds = platform::makeRect(0, 0, 800, 600);
    bool isOnScreen = true;
};

// A window on the desktop: its number and what it was made with.
struct SimWindow {
    std::uint32_t number = 0;
    WindowSpec spec;
};

// Whether the user granted the agent screen recording; undecided until the platform first asks.
enum class ScreenRecordingPermission { undecided, granted, denied };

// One call of captureImage, with its parameters.
struct CaptureCall {
    platform::Rect rect;
    std::uint32_t listOptions = 0;
    std::uint32_t windowId = 0;
    std::uint32_t imageOptions = 0;
};

// The bundle identifier whose windows are named to every process.
inline constexpr std::string_view kDockBundleIdentifier = "com.apple.dock";

class SimWindowServer : public platform::WindowServer {
public:
    explicit SimWindowServer(Desktop& desktop);

    std::optional<platform::Value> copyWindowList(std::uint32_t options, std::uint32_t relativeToWindow) override;
    bool requestScreenCaptureAccess() override;
    bool captureImage(platform::Rect rect, std::uint32_t listOptions, std::uint32_t windowId,
                      std::uint32_t imageOptions) override;

    // World. A new window comes in front of the others of its layer; its number is returned.
    std::uint32_t addWindow(WindowSpec spec);
    bool removeWindow(std::uint32_t number);
    // Closes every window of a process; how many closed.
    std::size_t removeWindowsOf(platform::ProcessId owner);
    void setScreenRecording(ScreenRecordingPermission permission) { screenRecording_ = permission; }
    ScreenRecordingPermission screenRecording() const { return screenRecording_; }
    // The platform gives no window list at all.
    void setWindowListFails(bool fails) { listFails_ = fails; }
    // The platform gives this value instead of the list (a shape the agent must survive);
    // absent: the real list again.
    void setRawWindowList(std::optional<platform::Value> list) { rawList_ = std::move(list); }

    // Front to back, as the list gives them.
    const std::vector<SimWindow>& windows() const { return windows_; }
    const std::vector<CaptureCall>& captures() const { return captures_; }

private:
    bool isTitleVisible(const WindowSpec& window) const;
    // The user is asked once; until they tick the box in the settings the answer is no.
    std::string askOnce();

    Desktop& desktop_;
    std::vector<SimWindow> windows_;  // front to back
    std::vector<CaptureCall> captures_;
    ScreenRecordingPermission screenRecording_ = ScreenRecordingPermission::undecided;
    bool listFails_ = false;
    std::optional<platform::Value> rawList_;
    std::uint32_t nextNumber_ = 100;
};

}  // namespace sim

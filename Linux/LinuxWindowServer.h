// The window server on the Linux desktop: the window manager's client list as the platform's
// window descriptions (their titles are there for every client: X11 asks no permission to read
// them or the screen), and captures that X11 always allows. Any queue.
#pragma once

#include <mutex>

#include "Platform/WindowServer.h"

typedef struct xcb_connection_t xcb_connection_t;

namespace linuxdesktop {

class LinuxWindowServer : public platform::WindowServer {
public:
    LinuxWindowServer() = default;
    ~LinuxWindowServer() override;
    LinuxWindowServer(const LinuxWindowServer&) = delete;
    LinuxWindowServer& operator=(const LinuxWindowServer&) = delete;

    // The clients in stacking order, front first, each with "kCGWindowNumber",
    // "kCGWindowOwnerPID", "kCGWindowOwnerName" (the WM_CLASS class), "kCGWindowName" (the
    // title) and "kCGWindowLayer" 0; the options and the relative window are not looked at.
    // Absent without a display or a window manager's list.
    std::optional<platform::Value> copyWindowList(std::uint32_t options, std::uint32_t relativeToWindow) override;
    // X11 asks nobody: true.
    bool requestScreenCaptureAccess() override { return true; }
    // Reads one pixel of the root window; true when the server gave it.
    bool captureImage(platform::Rect rect, std::uint32_t listOptions, std::uint32_t windowId,
                      std::uint32_t imageOptions) override;

private:
    bool connect();

    std::mutex mutex_;
    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
};

}  // namespace linuxdesktop

// The window server: the on-screen window list, the screen-capture request and a capture.
// Any queue.
#pragma once

#include <cstdint>
#include <optional>

#include "Platform/Geometry.h"
#include "Platform/Value.h"

namespace platform {

class WindowServer {
public:
    virtual ~WindowServer() = default;
    // CGWindowListCopyWindowInfo: an array of dictionaries keyed "kCGWindowName",
    // "kCGWindowOwnerPID", ...; absent when the platform gives none. Titles of other
    // processes' windows are present only with screen-recording permission.
    virtual std::optional<Value> copyWindowList(std::uint32_t options, std::uint32_t relativeToWindow) = 0;
    // CGRequestScreenCaptureAccess (macOS 11 and later).
    virtual bool requestScreenCaptureAccess() = 0;
    // CGWindowListCreateImage, the image discarded; true when an image was made. On 10.15 the
    // first capture asks the user for permission. The call is deprecated from macOS 14 and
    // gone from the macOS 15 SDK: a backend built for 14 and later captures with ScreenCaptureKit
    // (SCScreenshotManager captureImageWithFilter:configuration:completionHandler:, waiting off
    // the main thread for its completion), or, where only the permission is wanted,
    // answers with CGPreflightScreenCaptureAccess() (macOS 11 and later).
    virtual bool captureImage(Rect rect, std::uint32_t listOptions, std::uint32_t windowId,
                              std::uint32_t imageOptions) = 0;
};

WindowServer& windowServer();

}  // namespace platform

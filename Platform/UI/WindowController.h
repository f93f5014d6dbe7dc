// A window controller (NSWindowController): holds the window it manages. Main queue only.
#pragma once

#include <memory>
#include <utility>

#include "Platform/UI/Window.h"

namespace platform::ui {

class WindowController {
public:
    // initWithWindow:; a null window is allowed and set later.
    explicit WindowController(std::shared_ptr<Window> window = nullptr) : window_(std::move(window)) {}
    virtual ~WindowController() = default;
    WindowController(const WindowController&) = delete;
    WindowController& operator=(const WindowController&) = delete;

    const std::shared_ptr<Window>& window() const { return window_; }
    void setWindow(std::shared_ptr<Window> window) { window_ = std::move(window); }
    // close: closes the window, which stays with the controller.
    void close() {
        if (window_) window_->close();
    }

private:
    std::shared_ptr<Window> window_;
};

}  // namespace platform::ui

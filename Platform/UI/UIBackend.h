// What only a real screen can know about the retained view tree: text and control sizes, the
// screen, image files, showing and closing windows, and when a layout pass runs. Main queue only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "Platform/Geometry.h"
#include "Platform/UI/Graphics.h"

namespace platform::ui {

class View;
class Window;

enum class ControlKind { textField, pushButton, checkbox, imageButton };

// What sizeToFit measures: a control's kind and what it shows.
struct ControlContent {
    ControlKind kind = ControlKind::textField;
    std::string_view text;  // the title or the string value, on one line
    Font font;
    std::optional<Size> imageSize;  // an image button's image
    bool isBordered = false;        // a button's bezel or a text field's bezel is drawn
};

// The backend gets the windows by reference; one that acts later (a layout pass on the next
// turn of the main queue) keeps window.weak_from_this(), since the agent may drop a window.
class UIBackend {
public:
    virtual ~UIBackend() = default;

    // Every view-tree operation passes through here first: stops the process (the simulator
    // fails the test) when the caller is not on the main queue.
    virtual void requireMainQueue(std::string_view operation) = 0;

    // The size that makes the control's content fit exactly, in points.
    virtual Size fittingSize(const ControlContent& content) = 0;
    // The height of the title bar above the content of a titled window of this style.
    virtual double titleBarHeight(std::uint64_t styleMask) = 0;
    // The main screen's frame without the menu bar and the Dock, in screen coordinates (origin
    // at the bottom left, y up); absent without a screen.
    virtual std::optional<Rect> mainScreenVisibleFrame() = 0;
    // Reads an image file; absent when it is missing or not an image.
    virtual std::optional<Image> loadImage(std::string_view path) = 0;

    // Views of the window need layout: run window.layoutIfNeeded() on the main queue after the
    // current task, as the platform's display cycle does. Called once until that pass runs.
    virtual void windowNeedsLayout(Window& window) = 0;
    // A drawing-only property of the view changed (setNeedsDisplay:): redraw it on the next
    // display pass; a backend that mirrors the tree into native views sets the native
    // property. Called for changes only; the view may be in no window yet.
    virtual void viewNeedsDisplay(View& view) = 0;
    // The window's title changed.
    virtual void windowTitleDidChange(Window& window) = 0;
    // orderFrontRegardless: the window is in front of all others without activating the agent.
    virtual void windowDidOrderFront(Window& window) = 0;
    // close: the window has left the screen.
    virtual void windowDidClose(Window& window) = 0;
};

UIBackend& uiBackend();

}  // namespace platform::ui

// A window (NSWindow): a frame on the screen, a content view or content view controller, the
// title bar's settings, and showing and closing through the UI backend. Main queue only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "Platform/Geometry.h"

namespace platform::ui {

class Button;
class View;
class ViewController;

// NSWindowStyleMask bits; a style is their bitwise or.
struct WindowStyle {
    static constexpr std::uint64_t titled = 1 << 0;
    static constexpr std::uint64_t closable = 1 << 1;
    static constexpr std::uint64_t miniaturizable = 1 << 2;
    static constexpr std::uint64_t resizable = 1 << 3;
    static constexpr std::uint64_t fullSizeContentView = 1 << 15;
};

// NSBackingStoreType and NSWindowButton raw values.
enum class BackingStore : int { retained = 0, nonretained = 1, buffered = 2 };
enum class WindowButton : int { close = 0, miniaturize = 1, zoom = 2 };

// Windows are shared (std::make_shared): the backend keeps weak references to act later.
class Window : public std::enable_shared_from_this<Window> {
public:
    // initWithContentRect:styleMask:backing:defer:. The content rectangle is in screen
    // coordinates; the window starts with an empty content view of that size, off screen.
    Window(Rect contentRect, std::uint64_t styleMask, BackingStore backing, bool defer);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    std::uint64_t styleMask() const { return styleMask_; }
    BackingStore backing() const { return backing_; }
    bool isDeferred() const { return deferred_; }

    // The frame in screen coordinates: origin at the bottom left, y up. A frame that keeps the
    // origin keeps the bottom edge; the top edge moves. The content view follows the frame
    // (the whole frame with a full-size content view, else the area below the title bar).
    Rect frame() const { return frame_; }
    // setFrame:display:; display runs the pending layout pass now.
    void setFrame(Rect frame, bool display);
    // setContentSize:, keeping the frame's origin.
    void setContentSize(Size size);
    // The content view's frame for the current window frame, in window coordinates.
    Rect contentRect() const;
    // center: centred horizontally, somewhat above the middle, on the main screen's visible
    // frame; unchanged without a screen.
    void center();

    const std::shared_ptr<View>& contentView() const { return contentView_; }
    void setContentView(std::shared_ptr<View> view);
    // Loads the controller's view, sizes the window's content to that view's frame and makes
    // the view the content view.
    const std::shared_ptr<ViewController>& contentViewController() const { return contentViewController_; }
    void setContentViewController(std::shared_ptr<ViewController> controller);

    // standardWindowButton:; null for a window without a title bar. Each is enabled when the
    // style allows what it does (closable, miniaturizable, resizable for zoom).
    std::shared_ptr<Button> standardWindowButton(WindowButton which) const;

    // The title bar's text; a change tells the backend. The settings below are read by the
    // backend when the window comes on screen.
    const std::string& title = title_;
    void setTitle(std::string title);
    bool titlebarAppearsTransparent = false;
    bool isOpaque = true;
    bool isMovableByWindowBackground = false;
    int level = 0;  // NSNormalWindowLevel

    // orderFrontRegardless: on screen in front of every window, without activating the agent;
    // pending layout runs first.
    void orderFrontRegardless();
    // close: off the screen. The window and its views stay with their owner.
    void close();
    bool isVisible() const { return isVisible_; }

    // The layout pass over the content view's tree (what the backend runs after
    // windowNeedsLayout). Views marked during the pass ask for the next one.
    void layoutIfNeeded();

private:
    friend class View;

    void viewNeedsLayout();
    double titleBarHeight() const;

    std::uint64_t styleMask_;
    BackingStore backing_;
    bool deferred_;
    Rect frame_;
    std::shared_ptr<View> contentView_;
    std::shared_ptr<ViewController> contentViewController_;
    std::array<std::shared_ptr<Button>, 3> standardButtons_;
    std::string title_;
    bool isVisible_ = false;
    bool layoutRequested_ = false;
    bool isLayingOut_ = false;
};

}  // namespace platform::ui

/*
 * Keeps a window's frame, title bar and content view in step and leaves what happens on screen to
 * the UI backend. Frame changes flow down into the content view; layout marks come back up through
 * viewNeedsLayout, which asks the backend for a pass that layoutIfNeeded then runs. Two flags,
 * layoutRequested_ and isLayingOut_, keep requests from piling up and passes from nesting.
 */
#include "Platform/UI/Window.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "Platform/UI/Button.h"
#include "Platform/UI/UIBackend.h"
#include "Platform/UI/View.h"
#include "Platform/UI/ViewController.h"

namespace platform::ui {

Window::Window(Rect contentRect, std::uint64_t styleMask, BackingStore backing, bool defer)
    : styleMask_(styleMask), backing_(backing), deferred_(defer) {
    uiBackend().requireMainQueue("Window::Window");
    // The title bar is added above the content: with a bar of 28, content of 400 by 300 gives a
    // frame of 400 by 328 at the same origin.
    frame_ = Rect{contentRect.origin, Size{contentRect.width(), contentRect.height() + titleBarHeight()}};
    if ((styleMask & WindowStyle::titled) != 0) {
        // Same order as the WindowButton values, since standardWindowButton uses them as indexes.
        const std::uint64_t enabledBy[] = {WindowStyle::closable, WindowStyle::miniaturizable, WindowStyle::resizable};
        for (std::size_t i = 0; i < standardButtons_.size(); ++i) {
            auto button = std::make_shared<Button>(ButtonKind::image);
            button->setBordered(false);
            button->setEnabled((styleMask & enabledBy[i]) != 0);
            standardButtons_[i] = std::move(button);
        }
    }
    setContentView(std::make_shared<View>());
}

Window::~Window() {
    // Views that outlive the window must not point at it.
    if (contentView_) contentView_->setWindowInSubtree(nullptr);
}

void Window::setTitle(std::string title) {
    auto& backend = uiBackend();
    backend.requireMainQueue("Window::setTitle");
    if (title == title_) return;
    title_ = std::move(title);
    backend.windowTitleDidChange(*this);
}

double Window::titleBarHeight() const {
    bool hasTitleBarAbove =
        (styleMask_ & WindowStyle::titled) != 0 && (styleMask_ & WindowStyle::fullSizeContentView) == 0;
    return hasTitleBarAbove ? uiBackend().titleBarHeight(styleMask_) : 0;
}

Rect Window::contentRect() const {
    // Clamped so that a frame lower than the title bar gives an empty height: 20 with a bar of 28
    // gives 0, not -8.
    return makeRect(0, 0, frame_.width(), std::max(0.0, frame_.height() - titleBarHeight()));
}

void Window::setFrame(Rect frame, bool display) {
    uiBackend().requireMainQueue("Window::setFrame");
    frame_ = frame;
    if (contentView_) contentView_->setFrame(contentRect());
    if (display) layoutIfNeeded();
}

void Window::setContentSize(Size size) {
    setFrame(Rect{frame_.origin, Size{size.width, size.height + titleBarHeight()}}, false);
}

void Window::center() {
    auto& backend = uiBackend();
    backend.requireMainQueue("Window::center");
    auto screen = backend.mainScreenVisibleFrame();
    if (!screen) return;
    // Two thirds of the free height below the window, one third above.
    double x = std::floor(screen->minX() + (screen->width() - frame_.width()) / 2);
    // On a screen with minY 0 and height 900, a window 300 high has 600 free and gets y = 400,
    // leaving 200 above.
    double y = std::floor(screen->minY() + (screen->height() - frame_.height()) * 2 / 3);
    setFrame(Rect{Point{x, y}, frame_.size}, false);
}

void Window::setContentView(std::shared_ptr<View> view) {
    uiBackend().requireMainQueue("Window::setContentView");
    if (view == contentView_) return;
    if (contentView_) contentView_->setWindowInSubtree(nullptr);
    contentView_ = std::move(view);
    if (!contentView_) return;
    if (contentView_->superview() != nullptr) contentView_->removeFromSuperview();
    contentView_->setWindowInSubtree(this);
    contentView_->setFrame(contentRect());
    // Marks made before the tree belonged to this window could not ask it for a pass, so the
    // request is made here.
    if (contentView_->subtreeNeedsLayout()) viewNeedsLayout();
}

void Window::setContentViewController(std::shared_ptr<ViewController> controller) {
    uiBackend().requireMainQueue("Window::setContentViewController");
    contentViewController_ = std::move(controller);
    if (!contentViewController_) return;
    std::shared_ptr<View> view = contentViewController_->view();
    // The size must be read before setContentView, which overwrites the view's frame with the
    // window's content rectangle.
    setContentSize(view->frame().size);
    setContentView(std::move(view));
}

std::shared_ptr<Button> Window::standardWindowButton(WindowButton which) const {
    return standardButtons_.at(static_cast<std::size_t>(which));
}

void Window::orderFrontRegardless() {
    auto& backend = uiBackend();
    backend.requireMainQueue("Window::orderFrontRegardless");
    isVisible_ = true;
    layoutIfNeeded();
    backend.windowDidOrderFront(*this);
}

void Window::close() {
    auto& backend = uiBackend();
    backend.requireMainQueue("Window::close");
    isVisible_ = false;
    backend.windowDidClose(*this);
}

void Window::layoutIfNeeded() {
    uiBackend().requireMainQueue("Window::layoutIfNeeded");
    if (isLayingOut_) return;
    // Cleared before the pass; left set, it would make viewNeedsLayout drop the request at the
    // end.
    layoutRequested_ = false;
    if (!contentView_) return;
    // Layout hooks may let go of the last outside reference; this one keeps the window alive until
    // the flags are reset.
    auto keepAlive = weak_from_this().lock();
    isLayingOut_ = true;
    contentView_->runLayoutPass();
    isLayingOut_ = false;
    // The pass may have replaced or removed the content view, hence the second null check.
    if (contentView_ && contentView_->subtreeNeedsLayout()) viewNeedsLayout();
}

void Window::viewNeedsLayout() {
    // Marks made during a pass are collected at its end; one request is pending at a time. A
    // window that is not shared yet (still being made) cannot be held for a later pass: its
    // marks wait for the first request once it is, or for the pass that showing it runs.
    if (isLayingOut_ || layoutRequested_ || weak_from_this().expired()) return;
    // Set before the call, so that a backend running the pass at once leaves the flag cleared.
    layoutRequested_ = true;
    uiBackend().windowNeedsLayout(*this);
}

}  // namespace platform::ui

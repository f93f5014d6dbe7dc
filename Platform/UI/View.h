// A view of the retained view tree (NSView): frame, bounds, flipped geometry, ordered subviews
// and the layout pass. Main queue only.
//
// Drawing-only properties (here and in the subclasses) read as fields and change through
// their setters, which tell the UI backend that the view needs display when the value
// changed, so a backend that mirrors the tree into native views can follow.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Geometry.h"

namespace platform::ui {

class ViewController;
class Window;

// A parent owns its subviews; a view's superview, window and view controller are non-owning
// back pointers that the owner clears when it lets go.
class View : public std::enable_shared_from_this<View> {
public:
    explicit View(Rect frame = {});
    virtual ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // The frame is in the superview's coordinates. A change of size marks the view as needing
    // layout, as the platform does.
    Rect frame() const { return frame_; }
    void setFrame(Rect frame);
    void setFrameOrigin(Point origin);
    void setFrameSize(Size size);
    // The view's own coordinates: origin (0, 0), the frame's size.
    Rect bounds() const { return Rect{Point{}, frame_.size}; }
    // Flipped: the origin is at the top left and y grows downward; otherwise y grows upward.
    virtual bool isFlipped() const { return false; }

    // Subviews back to front. addSubview puts the view in front, taking it from its former
    // superview first; false (and nothing changes) for a null view, this view or an ancestor.
    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    bool addSubview(std::shared_ptr<View> view);
    void removeFromSuperview();
    void removeAllSubviews();
    View* superview() const { return superview_; }
    Window* window() const { return window_; }
    bool isDescendantOf(const View& view) const;

    const bool& isHidden = isHidden_;
    void setHidden(bool hidden);
    bool isHiddenOrHasHiddenAncestor() const;
    const std::string& toolTip = toolTip_;
    void setToolTip(std::string toolTip);

    // needsDisplay = YES: what the view draws changed; the backend redraws it. The setters of
    // drawing-only properties call it.
    void setNeedsDisplay();

    // needsLayout = YES. A view starts out needing layout, since it was never laid out.
    void setNeedsLayout();
    bool needsLayout() const { return needsLayout_; }
    // layoutSubtreeIfNeeded: top-down, each view that needs layout runs its controller's
    // viewWillLayout, its own layout and its controller's viewDidLayout, once; then its
    // subviews follow, so a subview resized by its parent's layout is placed in the same pass.
    void layoutSubtreeIfNeeded();
    bool subtreeNeedsLayout() const;

    // convertRect:toView:; a null view means the window's coordinates.
    Rect convertRect(Rect rect, const View* toView) const;

protected:
    // Sets a drawing-only property: a check of the queue, then setNeedsDisplay when it changed.
    template <class T, class U>
    void setDrawn(std::string_view operation, T& property, U&& value) {
        requireMainQueue(operation);
        if (property == value) return;
        property = std::forward<U>(value);
        setNeedsDisplay();
    }
    static void requireMainQueue(std::string_view operation);

    // The layout hook; subclasses call the base first.
    virtual void layout() {}
    // resizeSubviewsWithOldSize:: runs after the frame's size changed.
    virtual void resizeSubviews(Size oldSize) { (void)oldSize; }

private:
    friend class ViewController;
    friend class Window;

    void runLayoutPass();
    void attach(View* superview, Window* window);
    void setWindowInSubtree(Window* window);
    void detachFromSuperview();
    Rect rectInWindow(Rect rect) const;
    Rect rectFromWindow(Rect rect) const;

    Rect frame_;
    std::vector<std::shared_ptr<View>> subviews_;
    View* superview_ = nullptr;
    Window* window_ = nullptr;
    ViewController* viewController_ = nullptr;
    bool needsLayout_ = true;
    bool isHidden_ = false;
    std::string toolTip_;
};

}  // namespace platform::ui

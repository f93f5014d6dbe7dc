/*
 * Maintains the view tree, its layout marks and the conversion of rectangles between views. A view
 * owns its subviews through shared pointers, while superview_ and window_ are plain back pointers
 * that must be updated whenever a subtree is attached or detached. A resize or setNeedsLayout
 * marks the view and informs its window; a layout pass then works from a view down to its
 * descendants. Conversions climb to the window's coordinates and descend again.
 */
#include "Platform/UI/View.h"

#include <algorithm>
#include <utility>

#include "Platform/UI/UIBackend.h"
#include "Platform/UI/ViewController.h"
#include "Platform/UI/Window.h"

namespace platform::ui {

View::View(Rect frame) : frame_(frame) {}

View::~View() {
    // Subviews that someone else still holds must not point back at a dead parent.
    for (const auto& child : subviews_) {
        child->superview_ = nullptr;
        // The window pointer is cleared through the child's whole subtree, so no surviving view
        // keeps the window of a tree it has left.
        child->setWindowInSubtree(nullptr);
    }
}

void View::setFrame(Rect frame) {
    uiBackend().requireMainQueue("View::setFrame");
    Rect old = frame_;
    frame_ = frame;
    // Moving a view changes neither its subviews' frames, which are relative to it, nor its layout
    // mark. On a resize, frame_ is already new when resizeSubviews receives the old size, so an
    // override can use both.
    if (old.size != frame.size) {
        resizeSubviews(old.size);
        setNeedsLayout();
    }
}

void View::requireMainQueue(std::string_view operation) { uiBackend().requireMainQueue(operation); }

void View::setNeedsDisplay() {
    auto& backend = uiBackend();
    backend.requireMainQueue("View::setNeedsDisplay");
    backend.viewNeedsDisplay(*this);
}

void View::setHidden(bool hidden) { setDrawn("View::setHidden", isHidden_, hidden); }

void View::setToolTip(std::string toolTip) { setDrawn("View::setToolTip", toolTip_, std::move(toolTip)); }

void View::setFrameOrigin(Point origin) { setFrame(Rect{origin, frame_.size}); }

void View::setFrameSize(Size size) { setFrame(Rect{frame_.origin, size}); }

bool View::addSubview(std::shared_ptr<View> view) {
    uiBackend().requireMainQueue("View::addSubview");
    // A view counts as its own descendant, so this refuses the view itself as well as its
    // ancestors. Either would make a cycle of owning pointers and endless walks up the tree.
    if (!view || isDescendantOf(*view)) return false;
    // Adding a view that is already a subview here moves it to the end of the list. The parameter
    // keeps it alive while its old superview lets go.
    if (view->superview_ != nullptr) view->detachFromSuperview();
    View& added = *view;
    subviews_.push_back(std::move(view));
    added.attach(this, window_);
    // A view marked while it had no window could inform nobody, so the window hears of it now.
    if (window_ != nullptr && added.subtreeNeedsLayout()) window_->viewNeedsLayout();
    return true;
}

void View::removeFromSuperview() {
    uiBackend().requireMainQueue("View::removeFromSuperview");
    if (superview_ != nullptr) detachFromSuperview();
}

void View::removeAllSubviews() {
    uiBackend().requireMainQueue("View::removeAllSubviews");
    // The local list keeps the children alive until their back pointers are cleared, while this
    // view already shows no subviews.
    auto removed = std::move(subviews_);
    subviews_.clear();
    for (const auto& child : removed) {
        child->superview_ = nullptr;
        child->setWindowInSubtree(nullptr);
    }
}

bool View::isDescendantOf(const View& view) const {
    for (const View* v = this; v != nullptr; v = v->superview_) {
        if (v == &view) return true;
    }
    return false;
}

bool View::isHiddenOrHasHiddenAncestor() const {
    for (const View* v = this; v != nullptr; v = v->superview_) {
        if (v->isHidden) return true;
    }
    return false;
}

void View::setNeedsLayout() {
    uiBackend().requireMainQueue("View::setNeedsLayout");
    // The mark stays even without a window, and addSubview reports it once the view joins one.
    // Ancestors are not marked.
    needsLayout_ = true;
    if (window_ != nullptr) window_->viewNeedsLayout();
}

void View::layoutSubtreeIfNeeded() {
    uiBackend().requireMainQueue("View::layoutSubtreeIfNeeded");
    runLayoutPass();
}

bool View::subtreeNeedsLayout() const {
    return needsLayout_ || std::any_of(subviews_.begin(), subviews_.end(),
                                       [](const auto& child) { return child->subtreeNeedsLayout(); });
}

void View::runLayoutPass() {
    // Holds the view through the pass, since a layout hook may drop its last owner. For a view
    // that no shared pointer owns, this is null and the pass still runs.
    auto keepAlive = weak_from_this().lock();
    if (needsLayout_) {
        // Cleared first: a layout that marks its own view again asks for the next pass.
        needsLayout_ = false;
        if (viewController_ != nullptr) viewController_->viewWillLayout();
        layout();
        if (viewController_ != nullptr) viewController_->viewDidLayout();
    }
    // A copy: a layout hook may add or remove subviews.
    auto children = subviews_;
    for (const auto& child : children) {
        // Skips a child that an earlier sibling's hook has moved or removed. Children without a
        // mark are visited too, because a marked descendant leaves no trace in its ancestors.
        if (child->superview_ == this) child->runLayoutPass();
    }
}

void View::attach(View* superview, Window* window) {
    superview_ = superview;
    setWindowInSubtree(window);
}

void View::setWindowInSubtree(Window* window) {
    window_ = window;
    for (const auto& child : subviews_) child->setWindowInSubtree(window);
}

void View::detachFromSuperview() {
    // The superview must not be null here; both callers check it first.
    auto& siblings = superview_->subviews_;
    auto it =
        std::find_if(siblings.begin(), siblings.end(), [this](const auto& sibling) { return sibling.get() == this; });
    // The superview may hold the last reference: it goes last, when this view is done.
    std::shared_ptr<View> self;
    if (it != siblings.end()) {
        self = std::move(*it);
        siblings.erase(it);
    }
    superview_ = nullptr;
    setWindowInSubtree(nullptr);
}

namespace {
// One step between a view's coordinates and its superview's. When exactly one of the two is
// flipped the y axis turns over inside the frame, and that step is its own inverse.
Rect acrossFrame(Rect rect, Rect frame, bool turnsOver, bool towardSuperview) {
    double sign = towardSuperview ? 1 : -1;
    Rect out = rect;
    out.origin.x = rect.origin.x + sign * frame.origin.x;
    // For a frame with y 20 and height 50, a rect at y 5 with height 10 turns over to 70 - 15 =
    // 55, and 55 gives 70 - 65 = 5 again. Without the turn, y becomes 5 + 20 = 25 on the way up.
    out.origin.y = turnsOver ? frame.maxY() - rect.maxY() : rect.origin.y + sign * frame.origin.y;
    return out;
}
}  // namespace

Rect View::rectInWindow(Rect rect) const {
    // The window's coordinates, like a root view's superview, point upward.
    bool superFlipped = superview_ != nullptr && superview_->isFlipped();
    Rect inSuperview = acrossFrame(rect, frame_, superFlipped != isFlipped(), true);
    return superview_ != nullptr ? superview_->rectInWindow(inSuperview) : inSuperview;
}

Rect View::rectFromWindow(Rect rect) const {
    // The superview converts first, so the steps of rectInWindow are undone in the opposite order,
    // from the root down to this view.
    Rect inSuperview = superview_ != nullptr ? superview_->rectFromWindow(rect) : rect;
    bool superFlipped = superview_ != nullptr && superview_->isFlipped();
    return acrossFrame(inSuperview, frame_, superFlipped != isFlipped(), false);
}

Rect View::convertRect(Rect rect, const View* toView) const {
    // Only frames, flips and superviews are read, so this also works in a tree without a window.
    // The two views must share a root for the result to mean anything; a null toView leaves the
    // rect in the window's coordinates.
    Rect inWindow = rectInWindow(rect);
    return toView != nullptr ? toView->rectFromWindow(inWindow) : inWindow;
}

}  // namespace platform::ui

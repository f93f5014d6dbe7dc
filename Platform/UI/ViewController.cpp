#include "Platform/UI/ViewController.h"

#include "Platform/UI/UIBackend.h"

namespace platform::ui {

ViewController::~ViewController() {
    // The view may outlive its controller in a window; it must not call back into it.
    if (view_ && view_->viewController_ == this) view_->viewController_ = nullptr;
}

const std::shared_ptr<View>& ViewController::view() {
    if (!view_) {
        uiBackend().requireMainQueue("ViewController::view");
        loadView();
        // A loadView that made no view still leaves the controller with one.
        if (!view_) setView(std::make_shared<View>());
        viewDidLoad();
    }
    return view_;
}

void ViewController::setView(std::shared_ptr<View> view) {
    if (view_ && view_->viewController_ == this) view_->viewController_ = nullptr;
    view_ = std::move(view);
    if (view_) view_->viewController_ = this;
}

void ViewController::loadView() { setView(std::make_shared<View>()); }

}  // namespace platform::ui

// A view controller (NSViewController): owns a root view that it loads on first use and hears
// about that view's layout passes. Main queue only.
#pragma once

#include <memory>

#include "Platform/UI/View.h"

namespace platform::ui {

class ViewController {
public:
    ViewController() = default;
    virtual ~ViewController();
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    // The root view, loaded on first use: loadView, then viewDidLoad.
    const std::shared_ptr<View>& view();
    bool isViewLoaded() const { return view_ != nullptr; }
    void setView(std::shared_ptr<View> view);

    // Makes the root view and hands it to setView. There is no interface file to load from:
    // the base makes an empty view.
    virtual void loadView();
    virtual void viewDidLoad() {}
    // Around the root view's own layout, in each layout pass that lays it out.
    virtual void viewWillLayout() {}
    virtual void viewDidLayout() {}

private:
    std::shared_ptr<View> view_;
};

}  // namespace platform::ui

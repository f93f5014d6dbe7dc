// The permission window's content: the heading, the box of permission rows, the reveal-in-Finder
// button, the tutorial, Quit App and Skip buttons, their layout, and the refresh of the rows from
// the live checks. The permission manager sets the list and the three callbacks. Main queue.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "Platform/UI/Button.h"
#include "Platform/UI/TextField.h"
#include "Platform/UI/ViewController.h"
#include "Platform/UI/VisualEffectView.h"
#include "VanekeyAgent/QXPermissionBoxView.h"
#include "VanekeyAgent/QXPermissionModel.h"

class QXPermissionViewController : public platform::ui::ViewController,
                                   public std::enable_shared_from_this<QXPermissionViewController> {
public:
    static constexpr double kPermissionItemHeight = 50;
    // Above, between and below the rows.
    static constexpr double kPermissionItemGap = 25;
    // The root view before the rows set its height; the width stays.
    static constexpr double kViewWidth = 600;
    static constexpr double kInitialViewHeight = 300;
    // What the window holds besides the box: the title bar and heading above, the buttons below.
    static constexpr double kHeightAroundBox = 180;
    static constexpr double kTitleFontSize = 15;
    static constexpr double kTitleY = 60;
    static constexpr double kFinderButtonSize = 18;
    static constexpr double kFinderButtonInset = 8;
    static constexpr double kBoxX = 40;
    static constexpr double kBoxBelowTitle = 20;
    static constexpr double kRowX = 30;
    static constexpr double kButtonsBelowBox = 10;
    static constexpr double kQuitSkipGap = 10;

    // The box's height for n rows: the rows and a gap above, between and below them.
    static double boxHeight(std::size_t n);
    // The window's height for n rows.
    static double windowHeight(std::size_t n);

    // Controllers are made with std::make_shared: the controls reach them through weak
    // references.
    QXPermissionViewController() = default;

    // Each control is made once, on first use.
    const std::shared_ptr<platform::ui::VisualEffectView>& effectView();
    const std::shared_ptr<platform::ui::TextField>& titleLabel();
    const std::shared_ptr<QXPermissionBoxView>& box();
    const std::shared_ptr<platform::ui::Button>& showInFinderBtn();
    // Hidden when the shared manager has no tutorial address at the moment it is made.
    const std::shared_ptr<platform::ui::Button>& lookBtn();
    const std::shared_ptr<platform::ui::Button>& quitBtn();
    const std::shared_ptr<platform::ui::Button>& skipBtn();

    // The permissions shown, from the top. Every assignment rebuilds the rows.
    const std::vector<QXPermissionModelRef>& authTypes() const { return authTypes_; }
    void setAuthTypes(std::vector<QXPermissionModelRef> authTypes);

    std::function<void()> allAuthPassedHandler;
    std::function<void()> skipHandler;
    std::function<void()> quitHandler;

    void loadView() override;
    void viewDidLayout() override;

    // New rows from authTypes; in a window, the window's height follows with its bottom edge
    // kept.
    void reloadItems();
    // Every row from the live checks; allAuthPassedHandler when all are granted, also when there
    // are no rows.
    void updateAuthStatus();

    // Selects the agent's bundle in a Finder window.
    void showInFinder();
    // Opens the shared manager's tutorial address when it is a valid URL.
    void lookTutorialVideo();
    // quitHandler, then the agent ends, with or without a handler.
    void quitApp();
    // skipHandler only: the manager decides what follows.
    void skip();

private:
    platform::ui::Button::Action actionCalling(void (QXPermissionViewController::*handler)());

    std::shared_ptr<platform::ui::VisualEffectView> effectView_;
    std::shared_ptr<platform::ui::TextField> titleLabel_;
    std::shared_ptr<QXPermissionBoxView> box_;
    std::shared_ptr<platform::ui::Button> showInFinderBtn_;
    std::shared_ptr<platform::ui::Button> lookBtn_;
    std::shared_ptr<platform::ui::Button> quitBtn_;
    std::shared_ptr<platform::ui::Button> skipBtn_;
    std::vector<QXPermissionModelRef> authTypes_;
};

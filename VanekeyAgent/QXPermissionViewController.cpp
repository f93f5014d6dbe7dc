/*
 * Builds the content of the permission window, one row per watched model, and hands the user's
 * choices to the handlers set from outside. Controls are made on first use by their accessors, so
 * loading, layout and a rebuild of the rows may come in different orders. A new model list
 * rebuilds the rows, resizes the window and asks for layout, which then places everything by frame
 * from the title down. Status refreshes read the rows themselves and report when none is missing
 * its permission.
 */
#include "VanekeyAgent/QXPermissionViewController.h"

#include <string>
#include <utility>

#include "Platform/Application.h"
#include "Platform/Bundle.h"
#include "Platform/UI/Window.h"
#include "Platform/Workspace.h"
#include "VanekeyAgent/QXPermissionItem.h"
#include "VanekeyAgent/QXPermissionManager.h"
#include "VanekeyAgent/QXPermissionResources.h"
#include "VanekeyAgent/QXPermissionView.h"

namespace ui = platform::ui;
using platform::makeRect;
using platform::Point;

namespace {
QXPermissionResources& resources() { return QXPermissionResources::shared(); }

// Rows come back in subview order, which is the order of the models. Other kinds of subview are
// passed over, and the returned references keep the rows alive while a caller walks them.
std::vector<std::shared_ptr<QXPermissionItem>> rowsOf(const ui::View& contentArea) {
    std::vector<std::shared_ptr<QXPermissionItem>> rows;
    for (const auto& view : contentArea.subviews()) {
        if (auto row = std::dynamic_pointer_cast<QXPermissionItem>(view)) rows.push_back(std::move(row));
    }
    return rows;
}
}  // namespace

// There is a gap above, below and between the rows, hence one more gap than rows: three models
// take 3 heights and 4 gaps, an empty list a single gap.
double QXPermissionViewController::boxHeight(std::size_t n) {
    auto count = static_cast<double>(n);
    return kPermissionItemHeight * count + kPermissionItemGap * (count + 1);
}

// What lies outside the box has a fixed share, so each further model adds exactly one row height
// and one gap.
double QXPermissionViewController::windowHeight(std::size_t n) { return boxHeight(n) + kHeightAroundBox; }

ui::Button::Action QXPermissionViewController::actionCalling(void (QXPermissionViewController::*handler)()) {
    // Weak, because the controller owns the buttons and they hold these actions; a strong
    // reference would form a cycle. The controller must already be owned by a shared_ptr here, or
    // the action does nothing.
    std::weak_ptr<QXPermissionViewController> weak = weak_from_this();
    // The controller is kept alive through the action: a callback may let the window go.
    return [weak, handler] {
        if (auto self = weak.lock()) ((*self).*handler)();
    };
}

const std::shared_ptr<ui::VisualEffectView>& QXPermissionViewController::effectView() {
    if (!effectView_) {
        effectView_ = std::make_shared<ui::VisualEffectView>();
        effectView_->setBlendingMode(ui::BlendingMode::behindWindow);
    }
    return effectView_;
}

const std::shared_ptr<ui::TextField>& QXPermissionViewController::titleLabel() {
    if (!titleLabel_) {
        titleLabel_ =
            ui::TextField::label(resources().formattedPermissionText(QXPermissionResources::permissionSubTitleKey));
        titleLabel_->setFont(ui::Font::systemFont(kTitleFontSize));
    }
    return titleLabel_;
}

const std::shared_ptr<QXPermissionBoxView>& QXPermissionViewController::box() {
    if (!box_) box_ = std::make_shared<QXPermissionBoxView>();
    return box_;
}

const std::shared_ptr<ui::Button>& QXPermissionViewController::showInFinderBtn() {
    if (!showInFinderBtn_) {
        // A missing image file leaves an empty image, so the button still exists for layout and
        // clicks.
        ui::Image image =
            QXPermissionResources::permissionImage(QXPermissionResources::showInFinderImage).value_or(ui::Image{});
        // Tinted by the system, so that it suits both appearances.
        image.isTemplate = true;
        showInFinderBtn_ =
            ui::Button::withImage(std::move(image), actionCalling(&QXPermissionViewController::showInFinder));
        showInFinderBtn_->setBordered(false);
        showInFinderBtn_->setToolTip(resources().localizedPermissionText(QXPermissionResources::showInFinderKey));
    }
    return showInFinderBtn_;
}

const std::shared_ptr<ui::Button>& QXPermissionViewController::lookBtn() {
    if (!lookBtn_) {
        lookBtn_ = ui::Button::push(resources().localizedPermissionText(QXPermissionResources::tutorialKey),
                                    actionCalling(&QXPermissionViewController::lookTutorialVideo));
        lookBtn_->setBezelColor(ui::Color::named(ui::SystemColor::controlAccent));
        // Decided once: an address set later does not bring the button.
        lookBtn_->setHidden(QXPermissionManager::shared()->tutorialLink().empty());
    }
    return lookBtn_;
}

const std::shared_ptr<ui::Button>& QXPermissionViewController::quitBtn() {
    if (!quitBtn_) {
        quitBtn_ = ui::Button::push(resources().localizedPermissionText(QXPermissionResources::quitAppKey),
                                    actionCalling(&QXPermissionViewController::quitApp));
    }
    return quitBtn_;
}

const std::shared_ptr<ui::Button>& QXPermissionViewController::skipBtn() {
    if (!skipBtn_) {
        skipBtn_ = ui::Button::push(resources().localizedPermissionText(QXPermissionResources::skipKey),
                                    actionCalling(&QXPermissionViewController::skip));
    }
    return skipBtn_;
}

void QXPermissionViewController::setAuthTypes(std::vector<QXPermissionModelRef> authTypes) {
    // Stored before the rebuild, which reads the list for the rows as well as for the window
    // height.
    authTypes_ = std::move(authTypes);
    reloadItems();
}

void QXPermissionViewController::loadView() {
    auto root = std::make_shared<QXPermissionView>(makeRect(0, 0, kViewWidth, kInitialViewHeight));
    setView(root);
    // Back to front.
    root->addSubview(effectView());
    root->addSubview(titleLabel());
    root->addSubview(showInFinderBtn());
    root->addSubview(box());
    root->addSubview(lookBtn());
    root->addSubview(quitBtn());
    root->addSubview(skipBtn());
}

void QXPermissionViewController::viewDidLayout() {
    ViewController::viewDidLayout();
    const auto& root = view();
    const double W = root->frame().width();
    const double H = kPermissionItemHeight;
    const double G = kPermissionItemGap;

    effectView()->setFrame(root->bounds());
    showInFinderBtn()->setFrame(
        makeRect(W - kFinderButtonSize - kFinderButtonInset, kFinderButtonInset, kFinderButtonSize, kFinderButtonSize));

    auto& title = *titleLabel();
    title.sizeToFit();
    // Needs the fitted width from the line before: in a root 400 wide, a title 100 wide starts at
    // x 150.
    title.setFrameOrigin(Point{W / 2 - title.frame().width() / 2, kTitleY});

    auto& rowBox = *box();
    // Hangs below the title's fitted bottom edge. The height uses the same model count as
    // windowHeight, which keeps box and window in step.
    rowBox.setFrame(
        makeRect(kBoxX, title.frame().maxY() + kBoxBelowTitle, W - 2 * kBoxX, boxHeight(authTypes_.size())));

    // The box's content area points upward: the last row sits a gap above its bottom, so the
    // first model is the top row.
    const auto& contentArea = *rowBox.contentView();
    const double contentWidth = contentArea.frame().width();
    auto rows = rowsOf(contentArea);
    // Going backwards from the bottom, with row height H and gap G, models A, B, C get C at G, B
    // at 2G + H and A at 3G + 2H. A then ends at 3G + 3H, and the last gap makes up the 4G + 3H of
    // boxHeight(3).
    double y = G;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        (*it)->setFrame(makeRect(kRowX, y, contentWidth - 2 * kRowX, H));
        y = (*it)->frame().maxY() + G;
    }

    auto& look = *lookBtn();
    auto& quit = *quitBtn();
    auto& skipButton = *skipBtn();
    // Sizes are fitted before any origin is set, since Skip and Quit are placed from their own
    // widths.
    look.sizeToFit();
    quit.sizeToFit();
    skipButton.sizeToFit();
    // Placed also while hidden, so that Quit and Skip keep their height either way.
    look.setFrameOrigin(Point{rowBox.frame().minX(), rowBox.frame().maxY() + kButtonsBelowBox});
    double buttonsY = look.frame().minY();
    // Placed from right to left: Skip ends at the box's right edge, and Quit then ends a fixed gap
    // before Skip, so Skip has to come first.
    skipButton.setFrameOrigin(Point{rowBox.frame().maxX() - skipButton.frame().width(), buttonsY});
    quit.setFrameOrigin(Point{skipButton.frame().minX() - quit.frame().width() - kQuitSkipGap, buttonsY});
}

void QXPermissionViewController::reloadItems() {
    const auto& contentArea = box()->contentView();
    // Old rows are dropped rather than reused, so the rows match the list again in number and
    // order.
    contentArea->removeAllSubviews();
    for (const auto& model : authTypes_) {
        auto row = std::make_shared<QXPermissionItem>(platform::Rect{});
        // Fills the row's icon, name, note and state before it is shown. A null model leaves the
        // row without a permission, and such a row counts as not granted.
        row->setModel(model);
        row->addSubview(row->iconView());
        row->addSubview(row->checkButton());
        row->addSubview(row->infoLabel());
        row->addSubview(row->authButton());
        contentArea->addSubview(row);
    }
    const auto& root = view();
    // Until the view is in a window there is nothing to resize; the rows are built all the same.
    if (ui::Window* window = root->window()) {
        // The origin is the bottom-left corner: the bottom edge stays and the top edge moves.
        platform::Rect frame = window->frame();
        frame.size.height = windowHeight(authTypes_.size());
        window->setFrame(frame, true);
    }
    // Asked for explicitly, because a list of the same length leaves the window's frame unchanged
    // while the new rows still have empty frames.
    root->setNeedsLayout();
}

void QXPermissionViewController::updateAuthStatus() {
    // Holds the controller until this method returns, as the handler below may release the window
    // that owns it.
    auto keepAlive = weak_from_this().lock();
    bool allGranted = true;
    for (const auto& row : rowsOf(*box()->contentView())) {
        // Called on its own line so that every row is refreshed. Inside the && it would be skipped
        // after the first missing permission, leaving later checkboxes stale.
        bool granted = row->updateStatus();
        allGranted = allGranted && granted;
    }
    // Nothing remembers an earlier success: the handler runs on each refresh that finds everything
    // granted, and also when there are no rows.
    if (allGranted && allAuthPassedHandler) {
        // A copy: the handler may let the window and this controller go.
        auto handler = allAuthPassedHandler;
        handler();
    }
}

void QXPermissionViewController::showInFinder() {
    platform::BundleRef main = platform::bundles().mainBundle();
    if (!main) return;
    const std::string paths[] = {main->bundlePath()};
    platform::workspace().revealInFileViewer(paths);
}

void QXPermissionViewController::lookTutorialVideo() {
    // openURL refuses what is not a valid URL, and an empty address is not one.
    std::string link = QXPermissionManager::shared()->tutorialLink();
    // The address is read at the click, so it may differ from the one that decided whether the
    // button shows.
    if (link.empty()) return;
    (void)platform::workspace().openURL(link);
}

void QXPermissionViewController::quitApp() {
    // The handler runs first, while the process is still up; termination is requested with or
    // without one.
    if (quitHandler) {
        auto handler = quitHandler;
        handler();
    }
    platform::application().terminate(nullptr);
}

void QXPermissionViewController::skip() {
    if (skipHandler) {
        // Called through a copy, since the handler may drop the window and with it the member
        // being run. Without a handler the click has no effect.
        auto handler = skipHandler;
        handler();
    }
}

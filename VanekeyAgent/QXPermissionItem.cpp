#include "VanekeyAgent/QXPermissionItem.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "VanekeyAgent/QXPermissionManager.h"
#include "VanekeyAgent/QXPermissionResources.h"

namespace ui = platform::ui;

namespace {
struct KindLook {
    std::string_view image;
    std::string_view nameKey;
};

std::optional<KindLook> lookOf(QXPermissionAuthType authType) {
    switch (authType) {
        case QXPermissionAuthType::accessibility:
            return KindLook{QXPermissionResources::accessibilityImage, QXPermissionResources::accessibilityNameKey};
        case QXPermissionAuthType::fullDisk:
            return KindLook{QXPermissionResources::fullDiskImage, QXPermissionResources::fullDiskNameKey};
        case QXPermissionAuthType::screenCapture:
            return KindLook{QXPermissionResources::screenRecordingImage, QXPermissionResources::screenRecordingNameKey};
        case QXPermissionAuthType::none:
            break;
    }
    return std::nullopt;
}
}  // namespace

QXPermissionItem::QXPermissionItem(platform::Rect frame) : View(frame) {}

ui::Button::Action QXPermissionItem::actionCalling(void (QXPermissionItem::*handler)()) {
    // Weak, because the item owns the button that holds this action: a strong reference would keep
    // both alive forever. The item must already be owned by a shared_ptr when a button is first
    // made, so not in the constructor; otherwise the reference is empty and clicks do nothing.
    std::weak_ptr<ui::View> weak = weak_from_this();
    return [weak, handler] {
        if (auto self = std::static_pointer_cast<QXPermissionItem>(weak.lock())) ((*self).*handler)();
    };
}

const std::shared_ptr<ui::ImageView>& QXPermissionItem::iconView() {
    if (!iconView_) {
        iconView_ = std::make_shared<ui::ImageView>();
        iconView_->setImageScaling(ui::ImageScaling::proportionallyUpOrDown);
    }
    return iconView_;
}

const std::shared_ptr<ui::Button>& QXPermissionItem::checkButton() {
    if (!checkButton_) checkButton_ = ui::Button::checkbox("", actionCalling(&QXPermissionItem::checkButtonClicked));
    return checkButton_;
}

const std::shared_ptr<ui::TextField>& QXPermissionItem::infoLabel() {
    if (!infoLabel_) {
        infoLabel_ = ui::TextField::label("");
        infoLabel_->setFont(ui::Font::systemFont(kInfoFontSize));
        infoLabel_->setTextColor(ui::Color::named(ui::SystemColor::lightGray));
    }
    return infoLabel_;
}

const std::shared_ptr<ui::Button>& QXPermissionItem::authButton() {
    if (!authButton_) {
        authButton_ = ui::Button::push(
            QXPermissionResources::shared().localizedPermissionText(QXPermissionResources::authorizeKey),
            actionCalling(&QXPermissionItem::authButtonClicked));
        authButton_->setBezelColor(ui::Color::named(ui::SystemColor::controlAccent));
    }
    return authButton_;
}

void QXPermissionItem::setModel(QXPermissionModelRef model) {
    // A null model is ignored, and the row keeps the one it has.
    if (!model) return;
    model_ = std::move(model);
    if (auto look = lookOf(model_->authType)) {
        iconView()->setImage(QXPermissionResources::permissionImage(look->image));
        checkButton()->setTitle(QXPermissionResources::shared().localizedPermissionText(look->nameKey));
    }
    infoLabel()->setStringValue("*" + model_->desc);
    updateStatus();
    // The name and the note may have changed length.
    setNeedsLayout();
}

bool QXPermissionItem::updateStatus() {
    // Without a model the row counts as not granted: box off, button visible.
    bool granted = model_ && QXPermissionManager::isGranted(model_->authType);
    checkButton()->setState(granted ? ui::ControlState::on : ui::ControlState::off);
    authButton()->setHidden(granted);
    return granted;
}

void QXPermissionItem::authButtonClicked() { requestAuthorization(); }

void QXPermissionItem::checkButtonClicked() {
    auto& box = *checkButton();
    // Inverts the state found here, so if the click has already toggled the box, the earlier tick
    // returns. Either way the tick is provisional until updateStatus sets it from the real grant.
    box.setState(box.state != ui::ControlState::on ? ui::ControlState::on : ui::ControlState::off);
    requestAuthorization();
}

void QXPermissionItem::requestAuthorization() {
    if (!model_) return;
    auto manager = QXPermissionManager::shared();
    switch (model_->authType) {
        case QXPermissionAuthType::accessibility:
            manager->openPrivacyAccessibilitySetting();
            break;
        case QXPermissionAuthType::fullDisk:
            manager->openFullDiskAccessSetting();
            break;
        case QXPermissionAuthType::screenCapture:
            manager->openScreenCaptureSetting();
            break;
        case QXPermissionAuthType::none:
            break;
    }
}

void QXPermissionItem::layout() {
    View::layout();
    double h = frame().height();
    double w = frame().width();
    auto& icon = *iconView();
    icon.setFrame(platform::makeRect(0, h / 2 - 25, kIconSize, kIconSize));
    double iconMidY = icon.frame().minY() + kIconSize / 2;

    auto& check = *checkButton();
    check.sizeToFit();
    check.setFrameOrigin(platform::Point{kTextX, iconMidY - check.frame().height() / 2});

    auto& info = *infoLabel();
    info.sizeToFit();
    info.setFrameOrigin(platform::Point{kTextX, h / 2 + 5});

    auto& authorize = *authButton();
    authorize.sizeToFit();
    const double authorizeX = w - authorize.frame().width();
    double authorizeY = h / 2 - authorize.frame().height() / 2;
    // A note that runs under the button (a long one, as the Linux desktop's is) keeps its line:
    // the button goes up to the name's line instead, and the note stops at the row's edge.
    if (!authorize.isHidden && info.frame().maxX() > authorizeX - kAuthorizeGap) {
        authorizeY = std::max(0.0, iconMidY - authorize.frame().height() / 2);
        if (info.frame().maxX() > w) info.setFrameSize(platform::Size{w - kTextX, info.frame().height()});
    }
    authorize.setFrameOrigin(platform::Point{authorizeX, authorizeY});
}

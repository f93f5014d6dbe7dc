#include "VanekeyAgent/QXPermissionBoxView.h"

QXPermissionBoxView::QXPermissionBoxView(platform::Rect frame) : Box(frame) {
    // A custom box, so that the fill, the corner radius and the border width apply.
    setBoxType(platform::ui::BoxType::custom);
    setTitlePosition(platform::ui::TitlePosition::noTitle);
    setCornerRadius(kCornerRadius);
    setBorderWidth(0);
    setContentViewMargins(platform::Size{0, 0});
    updateFillColor();
    // The observation ends with its handle, so the handler never outlives the box.
    appearanceObservation_ = platform::application().observeEffectiveAppearance([this] { updateFillColor(); });
}

QXPermissionBoxView::~QXPermissionBoxView() { appearanceObservation_.reset(); }

void QXPermissionBoxView::updateFillColor() {
    bool dark = platform::application().effectiveAppearance() == platform::Appearance::darkAqua;
    setFillColor(dark ? kDarkFill : kLightFill);
}

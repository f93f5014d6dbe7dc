/*
 * Keeps a box's content view inset by the border, the title and the margins. Setters for values
 * that affect the inset store the value through setDrawn and then call placeContentView, which
 * computes the frame afresh from the current fields. A resize of the box ends in the same method.
 */
#include "Platform/UI/Box.h"

#include <algorithm>
#include <utility>

#include "Platform/UI/UIBackend.h"

namespace platform::ui {

namespace {
constexpr double kSystemBorderWidth = 1;

bool titleAtTop(TitlePosition position) {
    return position == TitlePosition::aboveTop || position == TitlePosition::atTop ||
           position == TitlePosition::belowTop;
}
}  // namespace

// The body can already place the content view because the other fields have their default
// initializers by then. The default title is not empty, so construction asks the UI backend for a
// text height.
Box::Box(Rect frame) : View(frame), contentView_(std::make_shared<View>()) {
    addSubview(contentView_);
    placeContentView();
}

void Box::setBoxType(BoxType type) {
    setDrawn("Box::setBoxType", boxType_, type);
    placeContentView();
}

void Box::setTitlePosition(TitlePosition position) {
    setDrawn("Box::setTitlePosition", titlePosition_, position);
    placeContentView();
}

void Box::setTitle(std::string title) {
    setDrawn("Box::setTitle", title_, std::move(title));
    placeContentView();
}

void Box::setBorderWidth(double width) {
    setDrawn("Box::setBorderWidth", borderWidth_, width);
    placeContentView();
}

void Box::setContentViewMargins(Size margins) {
    setDrawn("Box::setContentViewMargins", contentViewMargins_, margins);
    placeContentView();
}

// The radius and the fill colour take no part in the inset, so the content view is not placed
// again.
void Box::setCornerRadius(double radius) { setDrawn("Box::setCornerRadius", cornerRadius_, radius); }

void Box::setFillColor(Color color) { setDrawn("Box::setFillColor", fillColor_, color); }

void Box::resizeSubviews(Size oldSize) {
    // The base class goes first, so the frame that placeContentView sets is the one that stays.
    View::resizeSubviews(oldSize);
    placeContentView();
}

void Box::placeContentView() {
    if (boxType_ == BoxType::separator) {
        // A separator has no room for content. Changing to another type later brings the frame
        // back, since nothing is derived from the old one.
        contentView_->setFrame(Rect{});
        return;
    }
    Rect area = bounds();
    double border = boxType_ == BoxType::custom ? borderWidth_ : kSystemBorderWidth;
    double bottom = border;
    double top = border;
    if (titlePosition_ != TitlePosition::noTitle && !title_.empty()) {
        ControlContent titleText{ControlKind::textField, title_, Font::systemFont(Font::smallSystemFontSize),
                                 std::nullopt, false};
        // The title's height is added to one side only, and an empty title takes no space.
        double titleHeight = uiBackend().fittingSize(titleText).height;
        (titleAtTop(titlePosition_) ? top : bottom) += titleHeight;
    }
    // The box's y axis points up: the bottom inset moves the origin.
    double x = border + contentViewMargins_.width;
    double y = bottom + contentViewMargins_.height;
    double width = area.width() - 2 * x;
    // With bounds of 200 by 100, a border of 1, margins of 5 and a title 14 high at the top, x and
    // y are 6 and top is 15, so the content is 188 wide and 100 - 6 - 15 - 5 = 74 high.
    double height = area.height() - y - top - contentViewMargins_.height;
    // A box smaller than its insets, such as one with a zero frame, would give negative sizes;
    // they become 0.
    contentView_->setFrame(makeRect(x, y, std::max(0.0, width), std::max(0.0, height)));
}

}  // namespace platform::ui

// A box (NSBox): a bordered, filled area with an optional title and a content view that fills
// it inside its border, title and margins. Main queue only.
#pragma once

#include <memory>
#include <string>

#include "Platform/UI/Graphics.h"
#include "Platform/UI/View.h"

namespace platform::ui {

// NSBoxType and NSTitlePosition raw values.
enum class BoxType : int { primary = 0, separator = 2, custom = 4 };
enum class TitlePosition : int {
    noTitle = 0,
    aboveTop = 1,
    atTop = 2,
    belowTop = 3,
    aboveBottom = 4,
    atBottom = 5,
    belowBottom = 6
};

// The settings that move the content view place it again at once; every setter tells the
// backend that the box needs display.
class Box : public View {
public:
    // The platform's defaults: a primary box titled "Title" at the top, margins of 5 by 5.
    explicit Box(Rect frame = {});

    // An ordinary view (y up), a subview of the box, kept in place by the box.
    const std::shared_ptr<View>& contentView() const { return contentView_; }

    BoxType boxType() const { return boxType_; }
    void setBoxType(BoxType type);
    TitlePosition titlePosition() const { return titlePosition_; }
    void setTitlePosition(TitlePosition position);
    const std::string& title() const { return title_; }
    void setTitle(std::string title);
    // Drawn by a custom box only; a system-drawn border is 1 point wide.
    double borderWidth() const { return borderWidth_; }
    void setBorderWidth(double width);
    Size contentViewMargins() const { return contentViewMargins_; }
    void setContentViewMargins(Size margins);

    // Custom boxes only.
    const double& cornerRadius = cornerRadius_;
    void setCornerRadius(double radius);
    const Color& fillColor = fillColor_;
    void setFillColor(Color color);

protected:
    void resizeSubviews(Size oldSize) override;

private:
    void placeContentView();

    std::shared_ptr<View> contentView_;
    BoxType boxType_ = BoxType::primary;
    TitlePosition titlePosition_ = TitlePosition::atTop;
    std::string title_ = "Title";
    double borderWidth_ = 1;
    Size contentViewMargins_{5, 5};
    double cornerRadius_ = 0;
    Color fillColor_ = Color::named(SystemColor::clear);
};

}  // namespace platform::ui

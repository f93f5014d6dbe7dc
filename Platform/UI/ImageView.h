// An image view (NSImageView): shows one image, scaled into its frame. Main queue only.
#pragma once

#include <optional>

#include "Platform/UI/Graphics.h"
#include "Platform/UI/View.h"

namespace platform::ui {

// NSImageScaling raw values.
enum class ImageScaling : int { proportionallyDown = 0, axesIndependently = 1, none = 2, proportionallyUpOrDown = 3 };

class ImageView : public View {
public:
    using View::View;

    const std::optional<Image>& image = image_;  // absent: nothing shown
    void setImage(std::optional<Image> image) { setDrawn("ImageView::setImage", image_, std::move(image)); }
    const ImageScaling& imageScaling = imageScaling_;
    void setImageScaling(ImageScaling scaling) { setDrawn("ImageView::setImageScaling", imageScaling_, scaling); }

private:
    std::optional<Image> image_;
    ImageScaling imageScaling_ = ImageScaling::proportionallyDown;
};

}  // namespace platform::ui

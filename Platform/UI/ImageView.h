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

    std::optional<Image> image;  // absent: nothing shown
    ImageScaling imageScaling = ImageScaling::proportionallyDown;
};

}  // namespace platform::ui

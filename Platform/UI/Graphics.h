// Drawing values of the view tree: colours, fonts and images. Plain values; loading an image
// goes through the UI backend. Main queue only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Geometry.h"

namespace platform::ui {

// Colours that the screen resolves itself: the accent colour follows the user's choice in the
// system settings, so the agent names it instead of giving components.
enum class SystemColor {
    controlAccent,  // controlAccentColor
    label,          // labelColor: the default text colour
    lightGray,      // lightGrayColor
    clear           // clearColor: nothing drawn
};

// A grey level with alpha (colorWithWhite:alpha:), or a named system colour.
struct Color {
    std::optional<SystemColor> system;  // absent: the grey level below
    double white = 0;
    double alpha = 1;
    bool operator==(const Color&) const = default;

    static constexpr Color withWhite(double white, double alpha) { return Color{std::nullopt, white, alpha}; }
    static constexpr Color named(SystemColor color) { return Color{color, 0, 1}; }
};

// The system font of a size (systemFontOfSize:).
struct Font {
    double pointSize = 13;
    bool operator==(const Font&) const = default;

    // NSFont systemFontSize and smallSystemFontSize.
    static constexpr double systemFontSize = 13;
    static constexpr double smallSystemFontSize = 11;
    static constexpr Font systemFont(double pointSize) { return Font{pointSize}; }
};

// The backend's decoded pixels of an image; only the backend looks inside.
class ImageContents {
public:
    virtual ~ImageContents() = default;
};

// An image read from a file, or the empty image (no contents, size zero). A template image is
// drawn as a mask in the colour of its surroundings.
struct Image {
    std::string path;  // the file it was read from; empty for the empty image
    Size size;         // in points
    bool isTemplate = false;
    std::shared_ptr<const ImageContents> contents;
    bool operator==(const Image&) const = default;

    // initWithContentsOfFile: through the backend; absent when the file is missing or cannot be
    // read as an image.
    static std::optional<Image> fromFile(std::string_view path);
};

}  // namespace platform::ui

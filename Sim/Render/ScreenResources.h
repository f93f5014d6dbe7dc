// The simulated screen's drawing resources, shared by the UI backend (which measures) and the
// window pictures (which draw): the fonts set with pango at 72 dpi, the control chrome both
// agree on, and decoded images. Internal to Sim/; driven from the desktop's thread.
#pragma once

#include <cairo.h>
#include <pango/pangocairo.h>

#include <memory>
#include <string_view>

#include "Platform/UI/Graphics.h"

namespace sim::screen {

// The system font's stand-ins, tried in order for each character: a sans family for Latin
// text, then one with Chinese glyphs (both Debian font packages, found through fontconfig).
inline constexpr const char* kSystemFontFamilies = "DejaVu Sans,WenQuanYi Micro Hei";

// Control chrome in points, around the measured text. Measuring and drawing use the same.
// A text field's cell keeps its text 2 points clear of the left and right edges.
inline constexpr double kTextInset = 2;
// A bezeled text field adds its 1-point border and 2 points of air inside it on every side.
inline constexpr double kTextBezelInset = 3;
// A push button's bezel has rounded ends and padding beside the title, on each side.
inline constexpr double kPushBezelPadding = 14;
// A regular-size push button is this high whatever its title; the bezel is centred in taller frames.
inline constexpr double kPushButtonHeight = 21;
inline constexpr double kPushBezelRadius = 5;
// A bordered image button pads its image like a push button's title, less the rounded ends.
inline constexpr double kImageBezelPadding = 7;
// A checkbox: the box sits 2 points in from the leading edge, is 14 points square, and the
// title follows after a gap of 4 points; the control is at least a point taller than the box
// above and below.
inline constexpr double kCheckboxLeading = 2;
inline constexpr double kCheckboxBoxSize = 14;
inline constexpr double kCheckboxTitleGap = 4;
inline constexpr double kCheckboxHeight = 16;
// The title bar of a titled window on macOS 11 and later, with its three standard buttons.
inline constexpr double kTitleBarHeight = 28;

struct GObjectRelease {
    void operator()(void* object) const {
        if (object != nullptr) g_object_unref(object);
    }
};
struct SurfaceRelease {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct CairoRelease {
    void operator()(cairo_t* cairo) const { cairo_destroy(cairo); }
};
using ContextRef = std::unique_ptr<PangoContext, GObjectRelease>;
using LayoutRef = std::unique_ptr<PangoLayout, GObjectRelease>;
using SurfaceRef = std::unique_ptr<cairo_surface_t, SurfaceRelease>;
using CairoRef = std::unique_ptr<cairo_t, CairoRelease>;

// A text context at 72 dpi (1 pt = 1 px) without hinting, so that a layout has the same size
// in points whatever the scale it is drawn at.
ContextRef makeTextContext();

// One line of text in the system font at that size; newlines show as symbols, and bytes that
// are not UTF-8 show as replacement characters.
LayoutRef makeTextLayout(PangoContext* context, std::string_view text, double pointSize, bool bold = false);

// Decoded pixels of an image file, kept with the image.
class SurfaceImage : public platform::ui::ImageContents {
public:
    explicit SurfaceImage(SurfaceRef surface) : surface_(std::move(surface)) {}
    cairo_surface_t* surface() const { return surface_.get(); }
    int pixelWidth() const { return cairo_image_surface_get_width(surface_.get()); }
    int pixelHeight() const { return cairo_image_surface_get_height(surface_.get()); }

private:
    SurfaceRef surface_;
};

}  // namespace sim::screen

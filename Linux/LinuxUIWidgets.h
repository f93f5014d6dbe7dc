// The GTK parts the Linux UI mirrors the view tree with: a control's widget and its font and
// colour, images decoded and tinted, and the shapes drawn beneath the widgets. Main queue only.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "Platform/Geometry.h"
#include "Platform/UI/Control.h"
#include "Platform/UI/Graphics.h"
#include "Platform/UI/Window.h"

namespace linuxdesktop::gtkparts {

// The decoded pixels of an image file, kept with the image.
class PixbufImage : public platform::ui::ImageContents {
public:
    explicit PixbufImage(GdkPixbuf* pixbuf) : pixbuf_(pixbuf) {}
    ~PixbufImage() override { g_object_unref(pixbuf_); }
    PixbufImage(const PixbufImage&) = delete;
    PixbufImage& operator=(const PixbufImage&) = delete;
    GdkPixbuf* pixbuf() const { return pixbuf_; }

private:
    GdkPixbuf* pixbuf_;
};

// Controls as compact as the platform's: the agent's layout is made for its sizes.
inline constexpr const char* kStyle =
    "button.vanekey { padding: 1px 10px; min-height: 0; min-width: 0; }\n"
    "button.vanekey.image-button { padding: 1px; }\n"
    "checkbutton.vanekey { padding: 0; min-height: 0; }\n";

// The pixels of an image loaded on this desktop; null for any other.
GdkPixbuf* pixbufOf(const platform::ui::Image& image);

// "icon@2x.png" holds two pixels per point.
double pixelsPerPoint(const std::filesystem::path& file);

// Whether GTK has a display to show windows on.
bool hasDisplay();

// The text of a control at the view tree's font size (points are GTK's logical pixels).
void setFont(GtkWidget* label, double pointSize, std::optional<GdkRGBA> color);

// A colour the view tree names; absent for the theme's own text colour.
std::optional<GdkRGBA> rgbaOf(const platform::ui::Color& color);

// A template image in the colour of the text around it, its alpha kept.
GdkPixbuf* tinted(GdkPixbuf* source, const GdkRGBA& color);

// The label inside a button (or the widget itself when it is one).
GtkWidget* labelOf(GtkWidget* widget);

// A widget for a control's content: what measuring and showing share.
GtkWidget* makeControlWidget(platform::ui::ControlKind kind, std::string_view text, bool bordered);

// The platform's rectangle in window coordinates (y up from the bottom) on the GTK client area
// (y down from the top of the content).
GdkRectangle onClientArea(const platform::ui::Window& window, platform::Rect inWindow);

// A rounded rectangle path, inset by half a line for a crisp stroke.
void roundedRect(cairo_t* cairo, const GdkRectangle& r, double radius, double inset);

}  // namespace linuxdesktop::gtkparts

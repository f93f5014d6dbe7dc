#include "Linux/LinuxUIWidgets.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace linuxdesktop::gtkparts {

namespace ui = platform::ui;
using platform::Rect;

GdkPixbuf* pixbufOf(const ui::Image& image) {
    auto* contents = dynamic_cast<const PixbufImage*>(image.contents.get());
    return contents ? contents->pixbuf() : nullptr;
}

// "icon@2x.png" holds two pixels per point.
double pixelsPerPoint(const std::filesystem::path& file) {
    const std::string stem = file.stem().string();
    for (int scale : {2, 3}) {
        if (stem.ends_with("@" + std::to_string(scale) + "x")) return scale;
    }
    return 1;
}

bool hasDisplay() { return gdk_display_get_default() != nullptr; }

// The text of a control at the view tree's font size (points are GTK's logical pixels).
void setFont(GtkWidget* label, double pointSize, std::optional<GdkRGBA> color) {
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_size_new_absolute(static_cast<int>(pointSize * PANGO_SCALE)));
    if (color) {
        auto scale = [](double channel) { return static_cast<guint16>(std::lround(channel * 65535)); };
        pango_attr_list_insert(attributes,
                               pango_attr_foreground_new(scale(color->red), scale(color->green), scale(color->blue)));
        pango_attr_list_insert(attributes, pango_attr_foreground_alpha_new(scale(color->alpha)));
    }
    gtk_label_set_attributes(GTK_LABEL(label), attributes);
    pango_attr_list_unref(attributes);
}

// A colour the view tree names; absent for the theme's own text colour.
std::optional<GdkRGBA> rgbaOf(const ui::Color& color) {
    if (color.system) {
        switch (*color.system) {
            case ui::SystemColor::label:
                return std::nullopt;
            case ui::SystemColor::lightGray:
                return GdkRGBA{2.0 / 3, 2.0 / 3, 2.0 / 3, 1};
            case ui::SystemColor::controlAccent:
                return GdkRGBA{0.21, 0.52, 0.89, 1};
            case ui::SystemColor::clear:
                return GdkRGBA{0, 0, 0, 0};
        }
    }
    return GdkRGBA{color.white, color.white, color.white, color.alpha};
}

// A template image in the colour of the text around it, its alpha kept.
GdkPixbuf* tinted(GdkPixbuf* source, const GdkRGBA& color) {
    GdkPixbuf* out = gdk_pixbuf_add_alpha(source, FALSE, 0, 0, 0);
    const int width = gdk_pixbuf_get_width(out);
    const int height = gdk_pixbuf_get_height(out);
    const int stride = gdk_pixbuf_get_rowstride(out);
    guchar* pixels = gdk_pixbuf_get_pixels(out);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            guchar* pixel = pixels + static_cast<std::ptrdiff_t>(y) * stride + static_cast<std::ptrdiff_t>(x) * 4;
            pixel[0] = static_cast<guchar>(color.red * 255);
            pixel[1] = static_cast<guchar>(color.green * 255);
            pixel[2] = static_cast<guchar>(color.blue * 255);
        }
    }
    return out;
}

GtkWidget* labelOf(GtkWidget* widget) {
    if (GTK_IS_LABEL(widget)) return widget;
    if (GTK_IS_BIN(widget)) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
        if (child && GTK_IS_LABEL(child)) return child;
    }
    return nullptr;
}

// A widget for a control's content: what measuring and showing share.
GtkWidget* makeControlWidget(ui::ControlKind kind, std::string_view text, bool bordered) {
    const std::string title(text);
    GtkWidget* widget = nullptr;
    switch (kind) {
        case ui::ControlKind::textField:
            widget = gtk_label_new(title.c_str());
            gtk_label_set_xalign(GTK_LABEL(widget), 0);
            gtk_label_set_single_line_mode(GTK_LABEL(widget), TRUE);
            return widget;
        case ui::ControlKind::pushButton:
            widget = gtk_button_new_with_label(title.c_str());
            break;
        case ui::ControlKind::checkbox:
            widget = gtk_check_button_new_with_label(title.c_str());
            break;
        case ui::ControlKind::imageButton:
            widget = gtk_button_new();
            gtk_style_context_add_class(gtk_widget_get_style_context(widget), "image-button");
            break;
    }
    gtk_style_context_add_class(gtk_widget_get_style_context(widget), "vanekey");
    if (!bordered && kind != ui::ControlKind::checkbox) gtk_button_set_relief(GTK_BUTTON(widget), GTK_RELIEF_NONE);
    return widget;
}

// The platform's rectangle in window coordinates (y up from the bottom) on the GTK client area
// (y down from the top of the content).
GdkRectangle onClientArea(const ui::Window& window, Rect inWindow) {
    const Rect content = window.contentRect();
    return GdkRectangle{static_cast<int>(std::lround(inWindow.minX() - content.minX())),
                        static_cast<int>(std::lround(content.maxY() - inWindow.maxY())),
                        static_cast<int>(std::lround(inWindow.width())),
                        static_cast<int>(std::lround(inWindow.height()))};
}

void roundedRect(cairo_t* cairo, const GdkRectangle& r, double radius, double inset) {
    const double x = r.x + inset;
    const double y = r.y + inset;
    const double w = std::max(0.0, r.width - 2 * inset);
    const double h = std::max(0.0, r.height - 2 * inset);
    radius = std::min({radius, w / 2, h / 2});
    cairo_new_sub_path(cairo);
    cairo_arc(cairo, x + w - radius, y + radius, radius, -G_PI / 2, 0);
    cairo_arc(cairo, x + w - radius, y + h - radius, radius, 0, G_PI / 2);
    cairo_arc(cairo, x + radius, y + h - radius, radius, G_PI / 2, G_PI);
    cairo_arc(cairo, x + radius, y + radius, radius, G_PI, 3 * G_PI / 2);
    cairo_close_path(cairo);
}

}  // namespace linuxdesktop::gtkparts

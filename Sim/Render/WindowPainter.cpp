#include "Sim/Render/WindowPainter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "Platform/UI/Box.h"
#include "Platform/UI/Button.h"
#include "Platform/UI/ImageView.h"
#include "Platform/UI/TextField.h"
#include "Platform/UI/View.h"
#include "Platform/UI/VisualEffectView.h"
#include "Sim/Render/WindowPalette.h"

namespace sim::screen {

namespace ui = platform::ui;
using platform::Rect;

namespace {

// Pictures larger than this on a side are refused: cairo cannot make them.
constexpr int kMaxPixels = 16384;
// A titled window's rounded corners.
constexpr double kWindowCornerRadius = 10;
// The standard buttons: 12-point circles, the first centred 14 points in, 20 points apart.
constexpr double kTitleButtonRadius = 6;
constexpr double kFirstTitleButtonX = 14;
constexpr double kTitleButtonSpacing = 20;
// The title stays clear of the standard buttons on both sides, so that it is centred.
constexpr double kTitleMargin = 76;
constexpr double kCheckboxRadius = 3.5;
constexpr double kGroupBoxRadius = 5;

// Rectangles here are in the picture's points: origin at the top left, y down.
Rect inset(Rect r, double dx, double dy) {
    return platform::makeRect(r.minX() + dx, r.minY() + dy, std::max(0.0, r.width() - 2 * dx),
                              std::max(0.0, r.height() - 2 * dy));
}

void setColor(cairo_t* cr, Rgba c) { cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha); }

void roundedRect(cairo_t* cr, Rect r, double radius) {
    radius = std::clamp(radius, 0.0, std::min(r.width(), r.height()) / 2);
    if (radius <= 0) {
        cairo_rectangle(cr, r.minX(), r.minY(), r.width(), r.height());
        return;
    }
    constexpr double pi = std::numbers::pi;
    cairo_new_sub_path(cr);
    cairo_arc(cr, r.maxX() - radius, r.minY() + radius, radius, -pi / 2, 0);
    cairo_arc(cr, r.maxX() - radius, r.maxY() - radius, radius, 0, pi / 2);
    cairo_arc(cr, r.minX() + radius, r.maxY() - radius, radius, pi / 2, pi);
    cairo_arc(cr, r.minX() + radius, r.minY() + radius, radius, pi, 3 * pi / 2);
    cairo_close_path(cr);
}

void fillRounded(cairo_t* cr, Rect r, double radius, Rgba color) {
    if (color.alpha <= 0 || r.width() <= 0 || r.height() <= 0) return;
    roundedRect(cr, r, radius);
    setColor(cr, color);
    cairo_fill(cr);
}

// A border of the width drawn inside the rectangle.
void strokeRounded(cairo_t* cr, Rect r, double radius, double width, Rgba color) {
    if (color.alpha <= 0 || width <= 0) return;
    roundedRect(cr, inset(r, width / 2, width / 2), radius - width / 2);
    cairo_set_line_width(cr, width);
    setColor(cr, color);
    cairo_stroke(cr);
}

struct TextStyle {
    double pointSize = ui::Font::systemFontSize;
    bool bold = false;
    bool centred = false;     // horizontally in the box; otherwise from its left edge
    bool middle = false;      // vertically in the box; otherwise from its top
    bool ellipsizes = false;  // cut with "…" to the box's width; otherwise clipped
};

class Painter {
public:
    Painter(cairo_t* cr, const Palette& palette, const ui::Window& window)
        : cr_(cr), palette_(palette), window_(window), context_(makeTextContext()) {
        pango_cairo_update_context(cr_, context_.get());
    }

    void drawWindow() {
        Rect frame = platform::makeRect(0, 0, window_.frame().width(), window_.frame().height());
        bool titled = (window_.styleMask() & ui::WindowStyle::titled) != 0;
        double radius = titled ? kWindowCornerRadius : 0;
        cairo_save(cr_);
        roundedRect(cr_, frame, radius);
        cairo_clip(cr_);
        fillRounded(cr_, frame, 0, palette_.windowBackground);
        if (const auto& content = window_.contentView()) drawView(*content);
        if (titled) drawTitleBar(frame);
        cairo_restore(cr_);
        // A titled window has a hairline edge; a borderless one is its content alone.
        if (titled) strokeRounded(cr_, frame, radius, 0.5, palette_.windowOutline);
    }

private:
    Rect onPicture(const ui::View& view) const {
        Rect inWindow = view.convertRect(view.bounds(), nullptr);
        return platform::makeRect(inWindow.minX(), window_.frame().height() - inWindow.maxY(), inWindow.width(),
                                  inWindow.height());
    }

    void drawView(const ui::View& view) {
        if (view.isHidden) return;
        Rect r = onPicture(view);
        if (const auto* effect = dynamic_cast<const ui::VisualEffectView*>(&view)) {
            drawEffect(*effect, r);
        } else if (const auto* box = dynamic_cast<const ui::Box*>(&view)) {
            drawBox(*box, r);
        } else if (const auto* field = dynamic_cast<const ui::TextField*>(&view)) {
            drawTextField(*field, r);
        } else if (const auto* button = dynamic_cast<const ui::Button*>(&view)) {
            drawButton(*button, r);
        } else if (const auto* imageView = dynamic_cast<const ui::ImageView*>(&view)) {
            if (imageView->image) drawImage(*imageView->image, r, imageView->imageScaling, palette_.label);
        }
        for (const auto& child : view.subviews()) drawView(*child);
    }

    // Behind the window: the desktop shows through the material. Within it: the material
    // tints what the window drew beneath. Its blur would not show on the smooth backdrop.
    void drawEffect(const ui::VisualEffectView& effect, Rect r) {
        if (effect.state == ui::VisualEffectState::inactive) {
            fillRounded(cr_, r, 0, palette_.windowBackground);
            return;
        }
        if (effect.blendingMode == ui::BlendingMode::behindWindow) {
            cairo_save(cr_);
            cairo_rectangle(cr_, r.minX(), r.minY(), r.width(), r.height());
            cairo_clip(cr_);
            double height = window_.frame().height();
            cairo_pattern_t* backdrop = cairo_pattern_create_linear(0, 0, height * 0.3, height);
            const Rgba& top = palette_.backdropTop;
            const Rgba& bottom = palette_.backdropBottom;
            cairo_pattern_add_color_stop_rgb(backdrop, 0, top.red, top.green, top.blue);
            cairo_pattern_add_color_stop_rgb(backdrop, 1, bottom.red, bottom.green, bottom.blue);
            cairo_set_source(cr_, backdrop);
            cairo_paint(cr_);
            cairo_pattern_destroy(backdrop);
            cairo_restore(cr_);
        }
        bool hud = effect.material == ui::VisualEffectMaterial::hudWindow;
        fillRounded(cr_, r, 0, hud ? palette_.hudTint : palette_.effectTint);
    }

    void drawBox(const ui::Box& box, Rect r) {
        switch (box.boxType()) {
            case ui::BoxType::separator: {
                Rgba line = palette_.separator.times(2);
                if (r.width() >= r.height()) {
                    fillRounded(cr_, platform::makeRect(r.minX(), r.minY() + r.height() / 2 - 0.5, r.width(), 1), 0,
                                line);
                } else {
                    fillRounded(cr_, platform::makeRect(r.minX() + r.width() / 2 - 0.5, r.minY(), 1, r.height()), 0,
                                line);
                }
                return;
            }
            case ui::BoxType::custom:
                fillRounded(cr_, r, box.cornerRadius, resolve(box.fillColor, palette_));
                strokeRounded(cr_, r, box.cornerRadius, box.borderWidth(), palette_.boxBorder);
                return;
            case ui::BoxType::primary:
                break;
        }
        Rect area = r;
        if (box.titlePosition() != ui::TitlePosition::noTitle && !box.title().empty()) {
            auto layout = makeTextLayout(context_.get(), box.title(), ui::Font::smallSystemFontSize);
            PangoRectangle logical{};
            pango_layout_get_extents(layout.get(), nullptr, &logical);
            double titleHeight = std::ceil(static_cast<double>(logical.height) / PANGO_SCALE);
            bool atTop = box.titlePosition() <= ui::TitlePosition::belowTop;
            Rect titleBox =
                platform::makeRect(r.minX() + 4, atTop ? r.minY() : r.maxY() - titleHeight, r.width() - 8, titleHeight);
            TextStyle style;
            style.pointSize = ui::Font::smallSystemFontSize;
            style.ellipsizes = true;
            drawText(box.title(), style, palette_.secondaryLabel, titleBox, r);
            area = platform::makeRect(r.minX(), atTop ? r.minY() + titleHeight : r.minY(), r.width(),
                                      std::max(0.0, r.height() - titleHeight));
        }
        fillRounded(cr_, area, kGroupBoxRadius, palette_.groupBoxFill);
        strokeRounded(cr_, area, kGroupBoxRadius, 1, palette_.separator);
    }

    void drawTextField(const ui::TextField& field, Rect r) {
        if (field.drawsBackground) fillRounded(cr_, r, 0, palette_.textBackground);
        if (field.isBezeled) strokeRounded(cr_, r, 0, 1, palette_.textBezelBorder);
        double bezel = field.isBezeled ? kTextBezelInset : 0;
        Rect textBox = platform::makeRect(r.minX() + kTextInset + bezel, r.minY() + bezel,
                                          std::max(0.0, r.width() - 2 * (kTextInset + bezel)),
                                          std::max(0.0, r.height() - 2 * bezel));
        TextStyle style;
        style.pointSize = field.font.pointSize;
        Rgba color = resolve(field.textColor, palette_);
        drawText(field.stringValue, style, field.isEnabled ? color : color.times(0.5), textBox, r);
    }

    void drawButton(const ui::Button& button, Rect r) {
        double dim = button.isEnabled ? 1 : 0.4;
        switch (button.kind()) {
            case ui::ButtonKind::push: {
                std::optional<Rgba> bezelColor;
                if (button.bezelColor) bezelColor = resolve(*button.bezelColor, palette_);
                Rect titleBox = r;
                Rgba titleColor = palette_.label;
                if (button.isBordered) {
                    Rect bezel = pushBezel(r, bezelColor, dim);
                    titleBox = inset(bezel, kPushBezelPadding / 2, 0);
                    if (bezelColor && bezelColor->alpha > 0) titleColor = palette_.onAccent;
                } else {
                    titleBox = inset(r, kTextInset, 0);
                }
                TextStyle style;
                style.pointSize = button.font.pointSize;
                style.centred = button.isBordered;
                style.middle = true;
                style.ellipsizes = true;
                drawText(button.title, style, titleColor.times(dim), titleBox, r);
                return;
            }
            case ui::ButtonKind::checkbox:
                drawCheckbox(button, r, dim);
                return;
            case ui::ButtonKind::image: {
                Rect imageBox = r;
                if (button.isBordered) {
                    imageBox = inset(pushBezel(r, std::nullopt, dim), kImageBezelPadding, 2);
                }
                if (button.image && button.image->contents) {
                    drawImage(*button.image, imageBox, ui::ImageScaling::proportionallyDown, palette_.label, dim);
                } else if (!button.title.empty()) {
                    TextStyle style;
                    style.pointSize = button.font.pointSize;
                    style.centred = true;
                    style.middle = true;
                    style.ellipsizes = true;
                    drawText(button.title, style, palette_.label.times(dim), imageBox, r);
                }
                return;
            }
        }
    }

    // The bezel is as high as a regular push button, centred in a taller frame.
    Rect pushBezel(Rect r, std::optional<Rgba> color, double dim) {
        double height = std::min(r.height(), kPushButtonHeight);
        Rect bezel = platform::makeRect(r.minX(), r.minY() + (r.height() - height) / 2, r.width(), height);
        bool system = !color;
        fillRounded(cr_, platform::makeRect(bezel.minX(), bezel.minY() + 0.5, bezel.width(), bezel.height()),
                    kPushBezelRadius, palette_.pushBezelShadow.times(dim));
        fillRounded(cr_, bezel, kPushBezelRadius, (system ? palette_.pushBezel : *color).times(dim));
        if (system) strokeRounded(cr_, bezel, kPushBezelRadius, 0.5, palette_.pushBezelBorder.times(dim));
        return bezel;
    }

    void drawCheckbox(const ui::Button& button, Rect r, double dim) {
        Rect box = platform::makeRect(r.minX() + kCheckboxLeading, r.minY() + (r.height() - kCheckboxBoxSize) / 2,
                                      kCheckboxBoxSize, kCheckboxBoxSize);
        if (button.state == ui::ControlState::off) {
            fillRounded(cr_, box, kCheckboxRadius, palette_.checkboxFill.times(dim));
            strokeRounded(cr_, box, kCheckboxRadius, 1, palette_.checkboxBorder.times(dim));
        } else {
            fillRounded(cr_, box, kCheckboxRadius, palette_.accent.times(dim));
            setColor(cr_, palette_.onAccent.times(dim));
            cairo_set_line_width(cr_, 1.8);
            cairo_set_line_cap(cr_, CAIRO_LINE_CAP_ROUND);
            cairo_set_line_join(cr_, CAIRO_LINE_JOIN_ROUND);
            double x = box.minX();
            double y = box.minY();
            double s = box.width();
            if (button.state == ui::ControlState::on) {
                cairo_move_to(cr_, x + s * 0.26, y + s * 0.52);
                cairo_line_to(cr_, x + s * 0.43, y + s * 0.70);
                cairo_line_to(cr_, x + s * 0.75, y + s * 0.30);
            } else {
                cairo_move_to(cr_, x + s * 0.28, y + s * 0.5);
                cairo_line_to(cr_, x + s * 0.72, y + s * 0.5);
            }
            cairo_stroke(cr_);
        }
        double titleX = box.maxX() + kCheckboxTitleGap;
        Rect titleBox = platform::makeRect(titleX, r.minY(), std::max(0.0, r.maxX() - titleX), r.height());
        TextStyle style;
        style.pointSize = button.font.pointSize;
        style.middle = true;
        drawText(button.title, style, palette_.label.times(dim), titleBox, r);
    }

    // A template image is a mask painted in the colour around it.
    void drawImage(const ui::Image& image, Rect area, ui::ImageScaling scaling, Rgba templateColor, double dim = 1) {
        const auto* pixels = dynamic_cast<const SurfaceImage*>(image.contents.get());
        if (pixels == nullptr || image.size.width <= 0 || image.size.height <= 0) return;
        double width = image.size.width;
        double height = image.size.height;
        double fit = std::min(area.width() / width, area.height() / height);
        switch (scaling) {
            case ui::ImageScaling::proportionallyDown:
                fit = std::min(fit, 1.0);
                [[fallthrough]];
            case ui::ImageScaling::proportionallyUpOrDown:
                width *= fit;
                height *= fit;
                break;
            case ui::ImageScaling::axesIndependently:
                width = area.width();
                height = area.height();
                break;
            case ui::ImageScaling::none:
                break;
        }
        if (width <= 0 || height <= 0) return;
        cairo_save(cr_);
        cairo_rectangle(cr_, area.minX(), area.minY(), area.width(), area.height());
        cairo_clip(cr_);
        cairo_translate(cr_, area.minX() + (area.width() - width) / 2, area.minY() + (area.height() - height) / 2);
        cairo_scale(cr_, width / pixels->pixelWidth(), height / pixels->pixelHeight());
        cairo_pattern_t* pattern = cairo_pattern_create_for_surface(pixels->surface());
        cairo_pattern_set_filter(pattern, CAIRO_FILTER_GOOD);
        if (image.isTemplate) {
            setColor(cr_, templateColor.times(dim));
            cairo_mask(cr_, pattern);
        } else {
            cairo_set_source(cr_, pattern);
            cairo_paint_with_alpha(cr_, dim);
        }
        cairo_pattern_destroy(pattern);
        cairo_restore(cr_);
    }

    void drawTitleBar(Rect frame) {
        Rect bar = platform::makeRect(0, 0, frame.width(), kTitleBarHeight);
        if (!window_.titlebarAppearsTransparent) {
            fillRounded(cr_, bar, 0, palette_.titleBar);
            fillRounded(cr_, platform::makeRect(0, bar.maxY() - 0.5, bar.width(), 0.5), 0, palette_.titleBarSeparator);
        }
        const Rgba lights[] = {Rgba{1, 0.373, 0.341, 1}, Rgba{0.996, 0.737, 0.180, 1}, Rgba{0.157, 0.784, 0.251, 1}};
        const ui::WindowButton which[] = {ui::WindowButton::close, ui::WindowButton::miniaturize,
                                          ui::WindowButton::zoom};
        for (int i = 0; i < 3; ++i) {
            auto button = window_.standardWindowButton(which[i]);
            if (!button || button->isHidden) continue;
            double x = kFirstTitleButtonX + i * kTitleButtonSpacing;
            double y = bar.height() / 2;
            cairo_new_sub_path(cr_);
            cairo_arc(cr_, x, y, kTitleButtonRadius, 0, 2 * std::numbers::pi);
            setColor(cr_, button->isEnabled ? lights[i] : palette_.titleButtonDisabled);
            cairo_fill_preserve(cr_);
            cairo_set_line_width(cr_, 0.5);
            setColor(cr_, grey(0, 0.15));
            cairo_stroke(cr_);
        }
        Rect titleBox = platform::makeRect(kTitleMargin, 0, frame.width() - 2 * kTitleMargin, bar.height());
        if (titleBox.width() <= 0) return;
        TextStyle style;
        style.bold = true;
        style.centred = true;
        style.middle = true;
        style.ellipsizes = true;
        drawText(window_.title, style, palette_.label, titleBox, titleBox);
    }

    void drawText(std::string_view text, const TextStyle& style, Rgba color, Rect box, Rect clip) {
        if (text.empty() || color.alpha <= 0 || box.width() <= 0) return;
        auto layout = makeTextLayout(context_.get(), text, style.pointSize, style.bold);
        if (style.ellipsizes) {
            pango_layout_set_width(layout.get(), static_cast<int>(box.width() * PANGO_SCALE));
            pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_END);
        }
        PangoRectangle logical{};
        pango_layout_get_extents(layout.get(), nullptr, &logical);
        double width = static_cast<double>(logical.width) / PANGO_SCALE;
        double height = static_cast<double>(logical.height) / PANGO_SCALE;
        double x = style.centred ? box.minX() + (box.width() - width) / 2 : box.minX();
        double y = style.middle ? box.minY() + (box.height() - height) / 2 : box.minY();
        cairo_save(cr_);
        cairo_rectangle(cr_, clip.minX(), clip.minY(), clip.width(), clip.height());
        cairo_clip(cr_);
        setColor(cr_, color);
        cairo_move_to(cr_, x - static_cast<double>(logical.x) / PANGO_SCALE,
                      y - static_cast<double>(logical.y) / PANGO_SCALE);
        pango_cairo_show_layout(cr_, layout.get());
        cairo_restore(cr_);
    }

    cairo_t* cr_;
    const Palette& palette_;
    const ui::Window& window_;
    ContextRef context_;
};

}  // namespace

std::optional<SurfaceRef> paintWindow(const ui::Window& window, platform::Appearance appearance, std::string* error) {
    auto fail = [&](std::string message) -> std::optional<SurfaceRef> {
        if (error != nullptr) *error = std::move(message);
        return std::nullopt;
    };
    double width = window.frame().width();
    double height = window.frame().height();
    char size[64];
    std::snprintf(size, sizeof size, "%g × %g points", width, height);
    if (!(width > 0 && height > 0)) return fail(std::string("the window has no area to draw (") + size + ")");
    double pixelWidth = std::ceil(width * kSnapshotScale);
    double pixelHeight = std::ceil(height * kSnapshotScale);
    if (pixelWidth > kMaxPixels || pixelHeight > kMaxPixels) {
        return fail(std::string("the window is too large to draw (") + size + ")");
    }
    SurfaceRef surface(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(pixelWidth), static_cast<int>(pixelHeight)));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        return fail(std::string("cannot make a picture of ") + size + ": " +
                    cairo_status_to_string(cairo_surface_status(surface.get())));
    }
    {
        CairoRef cr(cairo_create(surface.get()));
        cairo_scale(cr.get(), kSnapshotScale, kSnapshotScale);
        Palette palette = paletteFor(appearance);
        Painter(cr.get(), palette, window).drawWindow();
    }
    cairo_surface_flush(surface.get());
    return surface;
}

}  // namespace sim::screen

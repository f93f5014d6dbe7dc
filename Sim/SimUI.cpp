#include "Sim/SimUI.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "Platform/UI/View.h"
#include "Sim/Desktop.h"
#include "Sim/Render/ScreenResources.h"

namespace sim {

namespace ui = platform::ui;
using platform::Size;

namespace {

// The Dock hides itself on the simulated screen, so only the menu bar is taken off its top.
constexpr double kMenuBarHeight = 24;
constexpr Size kDefaultScreen{1440, 900};

// "icon@2x.png" holds two pixels per point, as the platform reads high-resolution files.
double pixelsPerPoint(const std::filesystem::path& file) {
    std::string stem = file.stem().string();
    for (int scale : {2, 3}) {
        if (stem.ends_with("@" + std::to_string(scale) + "x")) return scale;
    }
    return 1;
}

// An expired pointer locks to null, which equals no window's address, so dead entries match
// nothing.
bool sameWindow(const std::weak_ptr<ui::Window>& held, const ui::Window& window) {
    auto locked = held.lock();
    return locked.get() == &window;
}

}  // namespace

TextMetrics measureText(std::string_view text, const ui::Font& font) {
    auto context = screen::makeTextContext();
    auto layout = screen::makeTextLayout(context.get(), text, font.pointSize);
    PangoRectangle logical{};
    // Takes the logical extents, not the ink, so spaces count towards the width. Pango gives
    // integers scaled by PANGO_SCALE, hence the division below.
    pango_layout_get_extents(layout.get(), nullptr, &logical);
    return TextMetrics{
        Size{static_cast<double>(logical.width) / PANGO_SCALE, static_cast<double>(logical.height) / PANGO_SCALE},
        pango_layout_get_unknown_glyphs_count(layout.get())};
}

std::string windowHeightDetail(double height) {
    char buffer[48];
    // Ten significant digits without trailing zeros: 280 gives "height 280" and 280.5 gives
    // "height 280.5".
    std::snprintf(buffer, sizeof buffer, "height %.10g", height);
    return buffer;
}

SimUI::SimUI(Desktop& desktop) : desktop_(desktop), screen_(kDefaultScreen) {}

void SimUI::requireMainQueue(std::string_view operation) { desktop_.requireMainQueue(operation); }

Size SimUI::fittingSize(const ui::ControlContent& content) {
    using namespace screen;
    // Whole points, as the platform's controls size themselves.
    Size text{};
    if (content.kind != ui::ControlKind::imageButton) {
        Size measured = measureText(content.text, content.font).size;
        // Rounded up so that the text gets no less room than it measured: 40.2 by 15.5 becomes 41
        // by 16.
        text = Size{std::ceil(measured.width), std::ceil(measured.height)};
    }
    // The size of borderless text fields and push buttons. A bordered push button starts from the
    // bare text width instead and adds its own padding.
    Size label{text.width + 2 * kTextInset, text.height};
    switch (content.kind) {
        case ui::ControlKind::textField:
            if (!content.isBordered) return label;
            return Size{label.width + 2 * kTextBezelInset, label.height + 2 * kTextBezelInset};
        case ui::ControlKind::pushButton:
            if (!content.isBordered) return label;
            return Size{text.width + 2 * kPushBezelPadding, kPushButtonHeight};
        case ui::ControlKind::checkbox: {
            double width = kCheckboxLeading + kCheckboxBoxSize + kTextInset;
            if (!content.text.empty()) width += kCheckboxTitleGap + text.width;
            return Size{width, std::max(kCheckboxHeight, text.height)};
        }
        case ui::ControlKind::imageButton: {
            // Without an image the size is zero by zero; a bordered button still keeps its padding
            // and minimum height.
            Size image = content.imageSize.value_or(Size{});
            if (!content.isBordered) return image;
            return Size{image.width + 2 * kImageBezelPadding, std::max(kPushButtonHeight, image.height)};
        }
    }
    return label;
}

double SimUI::titleBarHeight(std::uint64_t styleMask) {
    return (styleMask & ui::WindowStyle::titled) != 0 ? screen::kTitleBarHeight : 0;
}

std::optional<platform::Rect> SimUI::mainScreenVisibleFrame() {
    if (!screen_) return std::nullopt;
    // The default 1440 by 900 screen leaves 876 points of height; one lower than the menu bar
    // leaves 0, not a negative height.
    return platform::makeRect(0, 0, screen_->width, std::max(0.0, screen_->height - kMenuBarHeight));
}

void SimUI::setMainScreen(std::optional<Size> size) { screen_ = size; }

std::optional<ui::Image> SimUI::loadImage(std::string_view path) {
    std::string file(path);
    // c_str() would end at an embedded null character and name a different file.
    if (file.empty() || file.find('\0') != std::string::npos) return std::nullopt;
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
    screen::SurfaceRef surface(cairo_image_surface_create_from_png(file.c_str()));
    // Cairo reports a failed load through the surface's status, not with a null pointer.
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
    auto contents = std::make_shared<screen::SurfaceImage>(std::move(surface));
    double scale = pixelsPerPoint(file);
    ui::Image image;
    image.path = file;
    // In points: 64 pixels at scale 2 make 32. Must come before contents is moved from.
    image.size = Size{contents->pixelWidth() / scale, contents->pixelHeight() / scale};
    image.contents = std::move(contents);
    return image;
}

void SimUI::windowNeedsLayout(ui::Window& window) {
    std::weak_ptr<ui::Window> weak = window.weak_from_this();
    if (weak.expired()) return;  // not shared: nothing can hold it until the pass
    std::erase_if(layoutPending_, [](const auto& held) { return held.expired(); });
    if (std::any_of(layoutPending_.begin(), layoutPending_.end(),
                    [&](const auto& held) { return sameWindow(held, window); })) {
        return;
    }
    layoutPending_.push_back(weak);
    desktop_.postToMain([this, weak] {
        auto held = weak.lock();
        // Taken off the list before the layout runs, so a request made during the pass posts a new
        // task instead of being dropped.
        std::erase_if(layoutPending_,
                      [&](const auto& pending) { return pending.expired() || (held && sameWindow(pending, *held)); });
        if (held) held->layoutIfNeeded();
    });
}

void SimUI::viewNeedsDisplay(ui::View& view) {
    if (view.window() != nullptr) windowNeedsDisplay(*view.window());
}

void SimUI::windowTitleDidChange(ui::Window& window) { windowNeedsDisplay(window); }

void SimUI::windowNeedsDisplay(ui::Window& window) {
    if (!window.isVisible()) return;
    std::weak_ptr<ui::Window> weak = window.weak_from_this();
    if (weak.expired()) return;
    std::erase_if(displayPending_, [](const auto& held) { return held.expired(); });
    if (std::any_of(displayPending_.begin(), displayPending_.end(),
                    [&](const auto& held) { return sameWindow(held, window); })) {
        return;
    }
    displayPending_.push_back(weak);
    desktop_.postToMain([this, weak] {
        auto held = weak.lock();
        std::erase_if(displayPending_,
                      [&](const auto& pending) { return pending.expired() || (held && sameWindow(pending, *held)); });
        // Visibility is tested again because the window may have closed since the request; the
        // title recorded is the one it has now.
        if (held && held->isVisible()) desktop_.record(EffectKind::windowRedrawn, held->title);
    });
}

void SimUI::windowDidOrderFront(ui::Window& window) {
    std::weak_ptr<ui::Window> weak = window.weak_from_this();
    if (weak.expired()) {
        desktop_.reportViolation("a window must be held by a std::shared_ptr to come on screen");
        return;
    }
    // Removing and then appending moves the window to the end of the list, the front of the
    // screen: A, B becomes B, A when A is ordered front.
    std::erase_if(onScreen_, [&](const auto& held) { return held.expired() || sameWindow(held, window); });
    onScreen_.push_back(weak);
    desktop_.record(EffectKind::windowShown, window.title, windowHeightDetail(window.frame().height()));
}

void SimUI::windowDidClose(ui::Window& window) {
    auto before = onScreen_.size();
    std::erase_if(onScreen_, [&](const auto& held) { return sameWindow(held, window); });
    // Only this window's own removal counts, so expired entries are swept afterwards, where they
    // cannot be mistaken for it.
    bool wasOnScreen = onScreen_.size() != before;
    std::erase_if(onScreen_, [](const auto& held) { return held.expired(); });
    // Closing a window that is not on screen changes nothing anyone can see.
    if (wasOnScreen) {
        desktop_.record(EffectKind::windowClosed, window.title, windowHeightDetail(window.frame().height()));
    }
}

// The returned strong pointers keep the windows alive for as long as the caller holds them.
std::vector<std::shared_ptr<ui::Window>> SimUI::windowsOnScreen() const {
    std::vector<std::shared_ptr<ui::Window>> out;
    for (const auto& held : onScreen_) {
        if (auto window = held.lock()) out.push_back(std::move(window));
    }
    return out;
}

std::shared_ptr<ui::Window> SimUI::frontWindow() const {
    auto windows = windowsOnScreen();
    return windows.empty() ? nullptr : windows.back();
}

std::shared_ptr<ui::Window> SimUI::windowTitled(std::string_view title) const {
    auto windows = windowsOnScreen();
    auto it =
        std::find_if(windows.rbegin(), windows.rend(), [&](const auto& window) { return window->title == title; });
    return it == windows.rend() ? nullptr : *it;
}

}  // namespace sim

#include "Linux/LinuxUI.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "Linux/LinuxDispatch.h"
#include "Linux/LinuxUIWidgets.h"
#include "Linux/LinuxWindowPlacement.h"
#include "Platform/UI/Box.h"
#include "Platform/UI/Button.h"
#include "Platform/UI/ImageView.h"
#include "Platform/UI/TextField.h"
#include "Platform/UI/View.h"

namespace linuxdesktop {

namespace ui = platform::ui;
using platform::Rect;
using platform::Size;
using namespace gtkparts;  // NOLINT(google-build-using-namespace): the widgets' own helpers

struct LinuxUI::Mirror {
    LinuxUI* ui = nullptr;
    const ui::Window* key = nullptr;
    std::weak_ptr<ui::Window> window;
    GtkWidget* gtkWindow = nullptr;
    GtkWidget* fixed = nullptr;
    GtkWidget* canvas = nullptr;
    struct Control {
        std::weak_ptr<ui::View> view;
        GtkWidget* widget = nullptr;
        std::string shownImagePath;
    };
    std::map<const ui::View*, Control> controls;
    bool syncPending = false;
    bool layoutPending = false;
    // Set while the mirror sets widget states itself, so that they are not taken for clicks.
    bool updating = false;

    ~Mirror() {
        if (gtkWindow) gtk_widget_destroy(gtkWindow);
    }

    void sync();
    void place(ui::View& view, GtkWidget* widget, const ui::Window& shown);
    void update(Control& control, ui::View& view);
    static void draw(Mirror& mirror, cairo_t* cairo);
};

namespace {

void drawTree(const ui::Window& window, const ui::View& view, cairo_t* cairo, GtkStyleContext* style) {
    if (view.isHidden) return;
    const GdkRectangle r = onClientArea(window, view.convertRect(view.bounds(), nullptr));
    if (const auto* box = dynamic_cast<const ui::Box*>(&view)) {
        if (box->boxType() == ui::BoxType::separator) {
            cairo_set_source_rgba(cairo, 0.5, 0.5, 0.5, 0.5);
            cairo_rectangle(cairo, r.x, r.y + r.height / 2.0, r.width, 1);
            cairo_fill(cairo);
        } else if (box->boxType() == ui::BoxType::custom) {
            roundedRect(cairo, r, box->cornerRadius, box->borderWidth() / 2);
            if (auto fill = rgbaOf(box->fillColor)) {
                gdk_cairo_set_source_rgba(cairo, &*fill);
                cairo_fill_preserve(cairo);
            }
            cairo_set_source_rgba(cairo, 0.5, 0.5, 0.5, 0.6);
            cairo_set_line_width(cairo, box->borderWidth());
            if (box->borderWidth() > 0) cairo_stroke(cairo);
            cairo_new_path(cairo);
        } else {
            // The system's box: a faint fill in a thin rounded border.
            roundedRect(cairo, r, 5, 0.5);
            cairo_set_source_rgba(cairo, 0.5, 0.5, 0.5, 0.08);
            cairo_fill_preserve(cairo);
            cairo_set_source_rgba(cairo, 0.5, 0.5, 0.5, 0.4);
            cairo_set_line_width(cairo, 1);
            cairo_stroke(cairo);
        }
    } else if (const auto* imageView = dynamic_cast<const ui::ImageView*>(&view); imageView && imageView->image) {
        if (GdkPixbuf* pixbuf = pixbufOf(*imageView->image)) {
            const double imageWidth = gdk_pixbuf_get_width(pixbuf);
            const double imageHeight = gdk_pixbuf_get_height(pixbuf);
            double sx = r.width / imageWidth;
            double sy = r.height / imageHeight;
            switch (imageView->imageScaling) {
                case ui::ImageScaling::axesIndependently:
                    break;
                case ui::ImageScaling::none:
                    sx = sy = imageView->image->size.width / imageWidth;
                    break;
                case ui::ImageScaling::proportionallyDown:
                    sx = sy = std::min({sx, sy, imageView->image->size.width / imageWidth});
                    break;
                case ui::ImageScaling::proportionallyUpOrDown:
                    sx = sy = std::min(sx, sy);
                    break;
            }
            cairo_save(cairo);
            cairo_translate(cairo, r.x + (r.width - imageWidth * sx) / 2, r.y + (r.height - imageHeight * sy) / 2);
            cairo_scale(cairo, sx, sy);
            gdk_cairo_set_source_pixbuf(cairo, pixbuf, 0, 0);
            cairo_paint(cairo);
            cairo_restore(cairo);
        }
    }
    for (const auto& subview : view.subviews()) drawTree(window, *subview, cairo, style);
}

}  // namespace

void LinuxUI::Mirror::draw(Mirror& mirror, cairo_t* cairo) {
    auto window = mirror.window.lock();
    if (!window || !window->contentView()) return;
    drawTree(*window, *window->contentView(), cairo, gtk_widget_get_style_context(mirror.canvas));
}

void LinuxUI::Mirror::place(ui::View& view, GtkWidget* widget, const ui::Window& shown) {
    const GdkRectangle r = onClientArea(shown, view.convertRect(view.bounds(), nullptr));
    gtk_fixed_move(GTK_FIXED(fixed), widget, r.x, r.y);
    gtk_widget_set_size_request(widget, std::max(r.width, 1), std::max(r.height, 1));
}

void LinuxUI::Mirror::update(Control& control, ui::View& view) {
    GtkWidget* widget = control.widget;
    gtk_widget_set_tooltip_text(widget, view.toolTip.empty() ? nullptr : view.toolTip.c_str());
    if (auto* field = dynamic_cast<ui::TextField*>(&view)) {
        gtk_label_set_text(GTK_LABEL(widget), field->stringValue.c_str());
        setFont(widget, field->font.pointSize, rgbaOf(field->textColor));
        gtk_widget_set_sensitive(widget, field->isEnabled);
        return;
    }
    auto* button = dynamic_cast<ui::Button*>(&view);
    if (button == nullptr) return;
    gtk_widget_set_sensitive(widget, button->isEnabled);
    if (button->kind() == ui::ButtonKind::image) {
        std::string path = button->image ? button->image->path : std::string();
        if (path != control.shownImagePath) {
            control.shownImagePath = path;
            GtkWidget* image = nullptr;
            if (GdkPixbuf* pixbuf = button->image ? pixbufOf(*button->image) : nullptr) {
                const int width = std::max(1, static_cast<int>(std::lround(button->image->size.width)));
                const int height = std::max(1, static_cast<int>(std::lround(button->image->size.height)));
                GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, width, height, GDK_INTERP_BILINEAR);
                if (button->image->isTemplate) {
                    GdkRGBA color{};
                    GtkStyleContext* style = gtk_widget_get_style_context(widget);
                    gtk_style_context_get_color(style, gtk_style_context_get_state(style), &color);
                    GdkPixbuf* tint = tinted(scaled, color);
                    g_object_unref(scaled);
                    scaled = tint;
                }
                image = gtk_image_new_from_pixbuf(scaled);
                g_object_unref(scaled);
            }
            gtk_button_set_image(GTK_BUTTON(widget), image);
            gtk_button_set_always_show_image(GTK_BUTTON(widget), TRUE);
        }
        return;
    }
    gtk_button_set_label(GTK_BUTTON(widget), button->title.c_str());
    if (GtkWidget* label = labelOf(widget)) setFont(label, button->font.pointSize, std::nullopt);
    if (button->kind() == ui::ButtonKind::checkbox) {
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(widget), button->state == ui::ControlState::on);
        gtk_toggle_button_set_inconsistent(GTK_TOGGLE_BUTTON(widget), button->state == ui::ControlState::mixed);
    }
    GtkStyleContext* style = gtk_widget_get_style_context(widget);
    const bool accent = button->bezelColor && button->bezelColor->system == ui::SystemColor::controlAccent;
    if (accent) {
        gtk_style_context_add_class(style, "suggested-action");
    } else {
        gtk_style_context_remove_class(style, "suggested-action");
    }
}

namespace {
struct ClickTarget {
    LinuxUI::Mirror* mirror;
    std::weak_ptr<ui::View> view;
};

void clicked(GtkWidget* widget, gpointer data) {
    auto& target = *static_cast<ClickTarget*>(data);
    if (target.mirror->updating) return;
    auto view = target.view.lock();
    auto* button = dynamic_cast<ui::Button*>(view.get());
    if (button == nullptr) return;
    if (button->kind() == ui::ButtonKind::checkbox) {
        // GTK turned its box already; the button's own click decides the state.
        target.mirror->updating = true;
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(widget), button->state == ui::ControlState::on);
        target.mirror->updating = false;
    }
    // The action may let the window and this mirror go: nothing of them is used after it, and
    // `view` keeps the button itself alive through it.
    button->performClick();
}
}  // namespace

void LinuxUI::Mirror::sync() {
    syncPending = false;
    auto shown = window.lock();
    if (!shown) return;
    updating = true;
    const Rect content = shown->contentRect();
    const int width = std::max(1, static_cast<int>(std::lround(content.width())));
    const int height = std::max(1, static_cast<int>(std::lround(content.height())));
    gtk_widget_set_size_request(canvas, width, height);
    gtk_window_resize(GTK_WINDOW(gtkWindow), width, height);
    gtk_window_set_title(GTK_WINDOW(gtkWindow), shown->title.c_str());

    std::set<const ui::View*> seen;
    std::vector<ui::View*> pending;
    if (shown->contentView()) pending.push_back(shown->contentView().get());
    while (!pending.empty()) {
        ui::View* view = pending.back();
        pending.pop_back();
        if (view->isHidden) continue;
        for (auto it = view->subviews().rbegin(); it != view->subviews().rend(); ++it) pending.push_back(it->get());
        const bool isControl = dynamic_cast<ui::Button*>(view) || dynamic_cast<ui::TextField*>(view);
        if (!isControl) continue;
        seen.insert(view);
        auto found = controls.find(view);
        if (found != controls.end() && found->second.view.expired()) {
            gtk_widget_destroy(found->second.widget);
            controls.erase(found);
            found = controls.end();
        }
        if (found == controls.end()) {
            ui::ControlKind kind = ui::ControlKind::textField;
            bool bordered = true;
            if (auto* button = dynamic_cast<ui::Button*>(view)) {
                kind = button->kind() == ui::ButtonKind::push       ? ui::ControlKind::pushButton
                       : button->kind() == ui::ButtonKind::checkbox ? ui::ControlKind::checkbox
                                                                    : ui::ControlKind::imageButton;
                bordered = button->isBordered;
                if (button->kind() == ui::ButtonKind::push) bordered = true;
            }
            GtkWidget* widget = makeControlWidget(kind, "", bordered);
            if (kind != ui::ControlKind::textField) {
                auto* target = new ClickTarget{this, view->weak_from_this()};
                g_signal_connect_data(
                    widget, "clicked", G_CALLBACK(clicked), target,
                    [](gpointer data, GClosure*) { delete static_cast<ClickTarget*>(data); }, GConnectFlags{});
            }
            gtk_fixed_put(GTK_FIXED(fixed), widget, 0, 0);
            found = controls.emplace(view, Control{view->weak_from_this(), widget, {}}).first;
        }
        update(found->second, *view);
        place(*view, found->second.widget, *shown);
        gtk_widget_show(found->second.widget);
    }
    for (auto it = controls.begin(); it != controls.end();) {
        if (it->second.view.expired()) {
            gtk_widget_destroy(it->second.widget);
            it = controls.erase(it);
            continue;
        }
        if (!seen.contains(it->first)) gtk_widget_hide(it->second.widget);
        ++it;
    }
    gtk_widget_queue_draw(canvas);
    updating = false;
}

namespace {
// The spot the user works at: around the pointer, where the last click went into a field. The
// accessibility that would say where the field is may be off while the agent asks for it.
std::optional<ScreenBox> spotUnderPointer() {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return std::nullopt;
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return spotAround(x, y);
}

// The primary monitor's work area (without panels), in screen pixels.
ScreenBox workArea() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (monitor == nullptr && display != nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return ScreenBox{};
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return ScreenBox{area.x, area.y, area.width, area.height};
}
}  // namespace

LinuxUI::LinuxUI(platform::Dispatch& dispatch) : dispatch_(dispatch) {
    if (hasDisplay()) {
        GtkCssProvider* provider = gtk_css_provider_new();
        gtk_css_provider_load_from_data(provider, kStyle, -1, nullptr);
        gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(provider);
    }
    // A window the agent let go without closing leaves the screen within a second.
    purgeTimer_ = g_timeout_add_seconds(
        1,
        [](gpointer self) -> gboolean {
            static_cast<LinuxUI*>(self)->purge();
            return G_SOURCE_CONTINUE;
        },
        this);
}

LinuxUI::~LinuxUI() {
    if (purgeTimer_ != 0) g_source_remove(purgeTimer_);
}

void LinuxUI::purge() {
    std::erase_if(mirrors_, [](const auto& mirror) { return mirror->window.expired(); });
}

void LinuxUI::requireMainQueue(std::string_view operation) { requireMainThread(operation); }

Size LinuxUI::fittingSize(const ui::ControlContent& content) {
    if (!hasDisplay()) {
        // No screen to ask: the text's own extent with Pango, as a plain label.
        PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
        PangoLayout* layout = pango_layout_new(context);
        PangoFontDescription* font = pango_font_description_from_string("Sans");
        pango_font_description_set_absolute_size(font, content.font.pointSize * PANGO_SCALE);
        pango_layout_set_font_description(layout, font);
        pango_layout_set_text(layout, std::string(content.text).c_str(), -1);
        int width = 0;
        int height = 0;
        pango_layout_get_pixel_size(layout, &width, &height);
        pango_font_description_free(font);
        g_object_unref(layout);
        g_object_unref(context);
        Size image = content.imageSize.value_or(Size{});
        return Size{std::max<double>(width + 4, image.width), std::max<double>(height, image.height)};
    }
    GtkWidget* widget = makeControlWidget(content.kind, content.text, content.isBordered);
    g_object_ref_sink(widget);
    // A hidden widget asks for no room at all.
    gtk_widget_show(widget);
    if (GtkWidget* label = labelOf(widget)) setFont(label, content.font.pointSize, std::nullopt);
    if (content.kind == ui::ControlKind::imageButton && content.imageSize) {
        GtkWidget* placeholder = gtk_image_new();
        gtk_widget_set_size_request(placeholder, static_cast<int>(std::ceil(content.imageSize->width)),
                                    static_cast<int>(std::ceil(content.imageSize->height)));
        gtk_button_set_image(GTK_BUTTON(widget), placeholder);
        gtk_button_set_always_show_image(GTK_BUTTON(widget), TRUE);
        gtk_widget_show(placeholder);
    }
    GtkRequisition natural{};
    gtk_widget_get_preferred_size(widget, nullptr, &natural);
    gtk_widget_destroy(widget);
    g_object_unref(widget);
    return Size{static_cast<double>(natural.width), static_cast<double>(natural.height)};
}

double LinuxUI::titleBarHeight(std::uint64_t styleMask) {
    (void)styleMask;
    return 0;
}

std::optional<Rect> LinuxUI::mainScreenVisibleFrame() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    const int screenHeight = gdk_window_get_height(gdk_get_default_root_window());
    return platform::makeRect(area.x, screenHeight - (area.y + area.height), area.width, area.height);
}

std::optional<ui::Image> LinuxUI::loadImage(std::string_view path) {
    const std::string file(path);
    if (file.empty() || file.find('\0') != std::string::npos) return std::nullopt;
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    if (pixbuf == nullptr) return std::nullopt;
    auto contents = std::make_shared<PixbufImage>(pixbuf);
    const double scale = pixelsPerPoint(file);
    ui::Image image;
    image.path = file;
    image.size = Size{gdk_pixbuf_get_width(pixbuf) / scale, gdk_pixbuf_get_height(pixbuf) / scale};
    image.contents = std::move(contents);
    return image;
}

LinuxUI::Mirror* LinuxUI::mirrorOf(const ui::Window& window) const {
    for (const auto& mirror : mirrors_) {
        if (mirror->key == &window && !mirror->window.expired()) return mirror.get();
    }
    return nullptr;
}

void* LinuxUI::nativeWindow(const ui::Window& window) const {
    Mirror* mirror = mirrorOf(window);
    return mirror ? mirror->gtkWindow : nullptr;
}

LinuxUI::Mirror& LinuxUI::makeMirror(ui::Window& window) {
    purge();
    if (Mirror* existing = mirrorOf(window)) return *existing;
    auto mirror = std::make_unique<Mirror>();
    mirror->ui = this;
    mirror->key = &window;
    mirror->window = window.weak_from_this();
    mirror->gtkWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtkWindow = GTK_WINDOW(mirror->gtkWindow);
    gtk_window_set_resizable(gtkWindow, (window.styleMask() & ui::WindowStyle::resizable) != 0);
    gtk_window_set_deletable(gtkWindow, (window.styleMask() & ui::WindowStyle::closable) != 0);
    gtk_window_set_decorated(gtkWindow, (window.styleMask() & ui::WindowStyle::titled) != 0);
    gtk_window_set_keep_above(gtkWindow, window.level > 0);
    // The agent's windows come up without taking the keyboard from the application in front.
    gtk_window_set_focus_on_map(gtkWindow, FALSE);
    mirror->fixed = gtk_fixed_new();
    mirror->canvas = gtk_drawing_area_new();
    gtk_fixed_put(GTK_FIXED(mirror->fixed), mirror->canvas, 0, 0);
    gtk_container_add(GTK_CONTAINER(mirror->gtkWindow), mirror->fixed);
    g_signal_connect(mirror->canvas, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cairo, gpointer data) {
                         Mirror::draw(*static_cast<Mirror*>(data), cairo);
                         return FALSE;
                     }),
                     mirror.get());
    // The user's close is the window's close: it leaves the screen and stays with its owner.
    g_signal_connect(mirror->gtkWindow, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                         auto& held = *static_cast<Mirror*>(data);
                         if (auto shown = held.window.lock()) shown->close();
                         return TRUE;
                     }),
                     mirror.get());
    gtk_widget_show(mirror->fixed);
    gtk_widget_show(mirror->canvas);
    mirrors_.push_back(std::move(mirror));
    return *mirrors_.back();
}

void LinuxUI::scheduleSync(ui::Window& window) {
    Mirror* mirror = mirrorOf(window);
    if (mirror == nullptr || mirror->syncPending) return;
    mirror->syncPending = true;
    std::weak_ptr<ui::Window> weak = window.weak_from_this();
    dispatch_.mainQueue()->async([this, weak] {
        auto shown = weak.lock();
        if (!shown) return;
        if (Mirror* held = mirrorOf(*shown)) held->sync();
    });
}

void LinuxUI::windowNeedsLayout(ui::Window& window) {
    std::weak_ptr<ui::Window> weak = window.weak_from_this();
    if (weak.expired()) return;
    dispatch_.mainQueue()->async([this, weak] {
        auto held = weak.lock();
        if (!held) return;
        held->layoutIfNeeded();
        scheduleSync(*held);
    });
}

void LinuxUI::viewNeedsDisplay(ui::View& view) {
    if (view.window() != nullptr) scheduleSync(*view.window());
}

void LinuxUI::windowTitleDidChange(ui::Window& window) {
    if (Mirror* mirror = mirrorOf(window)) gtk_window_set_title(GTK_WINDOW(mirror->gtkWindow), window.title.c_str());
}

void LinuxUI::windowDidOrderFront(ui::Window& window) {
    if (window.weak_from_this().expired() || !hasDisplay()) return;
    Mirror& mirror = makeMirror(window);
    mirror.sync();
    GtkWidget* gtkWindow = mirror.gtkWindow;
    if (!gtk_widget_get_visible(gtkWindow)) {
        // Placed where its frame says when it comes on screen, unless that covers the field the
        // user works in (under the pointer, where the last click went); a window the user moved stays
        // where they put it when it is brought to the front again. The frame's origin is its
        // bottom-left corner on a screen whose y grows upward.
        const int screenHeight = gdk_window_get_height(gdk_get_default_root_window());
        const Rect frame = window.frame();
        const ScreenBox wanted{
            static_cast<int>(std::lround(frame.minX())), static_cast<int>(std::lround(screenHeight - frame.maxY())),
            static_cast<int>(std::lround(frame.width())), static_cast<int>(std::lround(frame.height()))};
        const ScreenBox placed = clearOf(wanted, workArea(), spotUnderPointer());
        gtk_window_move(GTK_WINDOW(gtkWindow), placed.x, placed.y);
        gtk_widget_show(gtkWindow);
    }
    // In front of every window without taking the keyboard from the application in front:
    // raised, never presented (which would activate it).
    if (GdkWindow* shown = gtk_widget_get_window(gtkWindow)) gdk_window_raise(shown);
}

void LinuxUI::windowDidClose(ui::Window& window) {
    if (Mirror* mirror = mirrorOf(window)) gtk_widget_hide(mirror->gtkWindow);
}

}  // namespace linuxdesktop

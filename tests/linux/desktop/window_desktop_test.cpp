// The agent's windows on a real X11 desktop (run inside scripts/desktop-session.sh): a window of
// the view tree is a GTK window a person can click, each control where its frame says, and a
// click runs the control's action on the main queue.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Linux/LinuxDesktop.h"
#include "Linux/LinuxDispatch.h"
#include "Linux/LinuxUI.h"
#include "Platform/Dispatch.h"
#include "Platform/UI/Button.h"
#include "Platform/UI/View.h"
#include "Platform/UI/Window.h"

// Last: Xlib's macros (None, Bool, Success) would rename what the headers above declare.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

namespace fs = std::filesystem;
namespace ui = platform::ui;

class LinuxWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display"; }

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vanekey-window-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        linuxdesktop::LinuxDesktopOptions options;
        options.mainBundle = VANEKEY_APP_DIR;
        options.settingsFolder = folder_ / "settings";
        desktop_ = std::make_unique<linuxdesktop::LinuxDesktop>(options);
        auto started = desktop_->connect();
        ASSERT_TRUE(started) << started.problem().message();
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(display_, nullptr);
    }
    void TearDown() override {
        if (display_) XCloseDisplay(display_);
        desktop_.reset();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // Runs the main loop until the condition holds, for a few seconds at most.
    static bool eventually(const std::function<bool()>& condition) {
        const platform::Time deadline = linuxdesktop::monotonicNow() + platform::seconds(5);
        while (!condition()) {
            if (linuxdesktop::monotonicNow() >= deadline) return false;
            g_main_context_iteration(nullptr, FALSE);
            g_usleep(1000);
        }
        return true;
    }

    // Clicks the middle of the view as a person would, through XTest; where the view is comes
    // from the GTK window on the screen and the view's frame in the window.
    void click(const ui::Window& window, const ui::View& view) {
        auto* gtkWindow = static_cast<GtkWidget*>(desktop_->ui().nativeWindow(window));
        ASSERT_NE(gtkWindow, nullptr);
        ASSERT_TRUE(eventually([&] { return gtk_widget_get_mapped(gtkWindow); }));
        // Where the window manager put it, once it stays there for a tenth of a second.
        int originX = -1;
        int originY = -1;
        platform::Time stableSince = linuxdesktop::monotonicNow();
        ASSERT_TRUE(eventually([&] {
            int x = 0;
            int y = 0;
            gdk_window_get_origin(gtk_widget_get_window(gtkWindow), &x, &y);
            const platform::Time now = linuxdesktop::monotonicNow();
            if (x != originX || y != originY) {
                originX = x;
                originY = y;
                stableSince = now;
            }
            return now - stableSince >= platform::seconds(0.1);
        }));
        const platform::Rect inWindow = view.convertRect(view.bounds(), nullptr);
        const platform::Rect content = window.contentRect();
        const int x = originX + static_cast<int>(std::lround(inWindow.minX() + inWindow.width() / 2));
        const int y = originY + static_cast<int>(std::lround(content.maxY() - inWindow.maxY() + inWindow.height() / 2));
        XTestFakeMotionEvent(display_, -1, x, y, 0);
        XTestFakeButtonEvent(display_, 1, True, 0);
        XTestFakeButtonEvent(display_, 1, False, 0);
        XFlush(display_);
    }

    fs::path folder_;
    std::unique_ptr<linuxdesktop::LinuxDesktop> desktop_;
    Display* display_ = nullptr;
};

TEST_F(LinuxWindow, AClickRunsTheButtonsActionOnTheMainQueueAndTurnsACheckbox) {
    int pressed = 0;
    bool pressedOnMain = false;
    int ticked = 0;
    auto window = std::make_shared<ui::Window>(platform::makeRect(200, 200, 320, 140),
                                               ui::WindowStyle::titled | ui::WindowStyle::closable,
                                               ui::BackingStore::buffered, false);
    window->setTitle("Window test");
    auto press = ui::Button::push("Press me", [&] {
        ++pressed;
        pressedOnMain = platform::dispatch().isMainQueue();
    });
    auto tick = ui::Button::checkbox("Tick", [&] { ++ticked; });
    // The content view points upward: the checkbox lies below the push button.
    press->setFrameOrigin(platform::Point{40, 90});
    tick->setFrameOrigin(platform::Point{200, 20});
    window->contentView()->addSubview(press);
    window->contentView()->addSubview(tick);
    window->orderFrontRegardless();

    click(*window, *press);
    ASSERT_TRUE(eventually([&] { return pressed == 1; }));
    EXPECT_TRUE(pressedOnMain);
    EXPECT_EQ(ticked, 0) << "the click reached the button under the pointer only";

    click(*window, *tick);
    ASSERT_TRUE(eventually([&] { return ticked == 1; }));
    EXPECT_EQ(tick->state, ui::ControlState::on);
    EXPECT_EQ(pressed, 1);
}

TEST_F(LinuxWindow, ClosingByTheWindowManagerIsTheWindowsClose) {
    auto window = std::make_shared<ui::Window>(platform::makeRect(100, 100, 200, 100),
                                               ui::WindowStyle::titled | ui::WindowStyle::closable,
                                               ui::BackingStore::buffered, false);
    window->orderFrontRegardless();
    auto* gtkWindow = static_cast<GtkWidget*>(desktop_->ui().nativeWindow(*window));
    ASSERT_NE(gtkWindow, nullptr);
    ASSERT_TRUE(eventually([&] { return gtk_widget_get_mapped(gtkWindow); }));
    EXPECT_TRUE(window->isVisible());
    // What the window manager's close button sends.
    gtk_window_close(GTK_WINDOW(gtkWindow));
    ASSERT_TRUE(eventually([&] { return !window->isVisible(); }));
    EXPECT_TRUE(eventually([&] { return !gtk_widget_get_mapped(gtkWindow); }));
}

// Lets the main loop run for the span.
void runFor(platform::Duration span) {
    const platform::Time until = linuxdesktop::monotonicNow() + span;
    while (linuxdesktop::monotonicNow() < until) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
}

TEST_F(LinuxWindow, BroughtToTheFrontAgainItTakesNoFocusAndStaysWhereTheUserMovedIt) {
    // An application in front that has the keyboard.
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(other), "The application in front");
    gtk_window_resize(GTK_WINDOW(other), 200, 100);
    gtk_window_move(GTK_WINDOW(other), 700, 100);
    gtk_widget_show(other);
    gtk_window_present(GTK_WINDOW(other));
    ASSERT_TRUE(eventually([&] { return gtk_window_is_active(GTK_WINDOW(other)); }));

    auto window = std::make_shared<ui::Window>(platform::makeRect(100, 100, 240, 100),
                                               ui::WindowStyle::titled | ui::WindowStyle::closable,
                                               ui::BackingStore::buffered, false);
    window->orderFrontRegardless();
    auto* gtkWindow = static_cast<GtkWidget*>(desktop_->ui().nativeWindow(*window));
    ASSERT_NE(gtkWindow, nullptr);
    ASSERT_TRUE(eventually([&] { return gtk_widget_get_mapped(gtkWindow); }));
    runFor(platform::seconds(0.3));
    EXPECT_TRUE(gtk_window_is_active(GTK_WINDOW(other))) << "the agent's window took the keyboard";

    // The user drags it elsewhere; the agent brings it to the front again.
    gtk_window_move(GTK_WINDOW(gtkWindow), 400, 300);
    int x = 0;
    int y = 0;
    ASSERT_TRUE(eventually([&] {
        gtk_window_get_position(GTK_WINDOW(gtkWindow), &x, &y);
        return x == 400 && y == 300;
    }));
    window->orderFrontRegardless();
    runFor(platform::seconds(0.3));
    gtk_window_get_position(GTK_WINDOW(gtkWindow), &x, &y);
    EXPECT_EQ(x, 400);
    EXPECT_EQ(y, 300);
    EXPECT_TRUE(gtk_window_is_active(GTK_WINDOW(other)));
    gtk_widget_destroy(other);
}

}  // namespace

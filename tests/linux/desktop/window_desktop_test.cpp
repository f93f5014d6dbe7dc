// The agent's windows on a real X11 desktop (run inside scripts/desktop-session.sh): a window of
// the view tree is a GTK window a person can click, each control where its frame says, and a
// click runs the control's action on the main queue.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Linux/LinuxAccessibilitySettings.h"
#include "Linux/LinuxDesktop.h"
#include "Linux/LinuxDispatch.h"
#include "Linux/LinuxUI.h"
#include "Linux/LinuxWindowPlacement.h"
#include "Platform/Dispatch.h"
#include "Platform/UI/Button.h"
#include "Platform/UI/View.h"
#include "Platform/UI/Window.h"
#include "Platform/Workspace.h"
#include "VanekeyAgent/Bundler.h"
#include "VanekeyAgent/QXPermissionModel.h"
#include "VanekeyAgent/QXPermissionViewController.h"
#include "VanekeyAgent/QXPermissionWindowController.h"
#include "support/ViewLayout.h"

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

    // Where the window manager put the window's client area on the screen, once it is mapped
    // and stays there for a tenth of a second.
    void originOf(const ui::Window& window, int& originX, int& originY) {
        auto* gtkWindow = static_cast<GtkWidget*>(desktop_->ui().nativeWindow(window));
        ASSERT_NE(gtkWindow, nullptr);
        ASSERT_TRUE(eventually([&] { return gtk_widget_get_mapped(gtkWindow); }));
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
    }

    // Clicks the middle of the view as a person would, through XTest; where the view is comes
    // from the GTK window on the screen and the view's frame in the window.
    void click(const ui::Window& window, const ui::View& view) {
        int originX = -1;
        int originY = -1;
        ASSERT_NO_FATAL_FAILURE(originOf(window, originX, originY));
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

// The permission window as GTK measures it, with the Linux desktop's own note: no control lies
// over another.
TEST_F(LinuxWindow, ThePermissionWindowsControlsLieClearOfOneAnother) {
    auto controller = std::make_shared<QXPermissionWindowController>();
    auto& vc = *controller->permissionVC();
    const std::string note = Bundler::shared().localizedString(Bundler::permissionDescKey);
    ASSERT_NE(note.find("gsettings"), std::string::npos) << "the Linux note: " << note;
    // This desktop has accessibility on, which hides its row's Authorize button: the row of a
    // permission the desktop never grants shows the button beside the same note.
    vc.setAuthTypes({std::make_shared<QXPermissionModel>(QXPermissionAuthType::accessibility, note),
                     std::make_shared<QXPermissionModel>(QXPermissionAuthType::fullDisk, note)});
    controller->window()->orderFrontRegardless();
    auto* gtkWindow = static_cast<GtkWidget*>(desktop_->ui().nativeWindow(*controller->window()));
    ASSERT_NE(gtkWindow, nullptr);
    ASSERT_TRUE(eventually([&] { return gtk_widget_get_mapped(gtkWindow); }));
    std::vector<testing_support::ShownView> shown;
    testing_support::collectShownViews(*vc.view(), shown);
    EXPECT_EQ(
        std::count_if(shown.begin(), shown.end(),
                      [](const auto& v) { return testing_support::describeView(*v.view) == "button \"Authorize\""; }),
        1);
    EXPECT_EQ(testing_support::overlappingViews(*vc.view()), std::vector<std::string>{});
    controller->close();
}

// Authorize on this desktop: the agent's pane of accessibility trust is a question of its own,
// and its answer turns the session's accessibility on, or leaves it off.
TEST_F(LinuxWindow, AuthorizeAsksAndTurnsAccessibilityOnOnlyOnYes) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    auto setEnabled = [&](bool on) {
        g_variant_unref(g_dbus_connection_call_sync(
            bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
            g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(on ? TRUE : FALSE)), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
    };
    auto isEnabled = [&] {
        GVariant* reply =
            g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
                                        g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"),
                                        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (reply == nullptr) return false;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        const bool on = g_variant_get_boolean(value) != FALSE;
        g_variant_unref(value);
        g_variant_unref(reply);
        return on;
    };
    // The question on the screen, once it is up.
    auto question = [] {
        GtkWindow* found = nullptr;
        GList* windows = gtk_window_list_toplevels();
        for (GList* at = windows; at != nullptr; at = at->next) {
            if (GTK_IS_MESSAGE_DIALOG(at->data) && gtk_widget_get_mapped(GTK_WIDGET(at->data))) {
                found = GTK_WINDOW(at->data);
            }
        }
        g_list_free(windows);
        return found;
    };
    EXPECT_FALSE(linuxdesktop::isAccessibilitySettingsURL("https://example.org"));
    for (const auto& [response, turnsOn] :
         {std::pair{GTK_RESPONSE_CANCEL, false}, std::pair{GTK_RESPONSE_ACCEPT, true}}) {
        setEnabled(false);
        ASSERT_TRUE(platform::workspace().openURL(
            "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"));
        ASSERT_TRUE(eventually([&] { return question() != nullptr; }));
        EXPECT_FALSE(isEnabled()) << "nothing changes before the answer";
        gtk_dialog_response(GTK_DIALOG(question()), response);
        EXPECT_TRUE(eventually([&] { return question() == nullptr; }));
        if (turnsOn) {
            EXPECT_TRUE(eventually([&] { return isEnabled(); }));
        } else {
            // Half a second of the main loop: the answer's call would have gone by then.
            const platform::Time until = linuxdesktop::monotonicNow() + platform::seconds(0.5);
            eventually([&] { return linuxdesktop::monotonicNow() >= until; });
            EXPECT_FALSE(isEnabled());
        }
    }
    setEnabled(true);
    g_object_unref(bus);
}

// A window that would come up over the field the user works in (under the pointer) comes up
// beside it.
TEST_F(LinuxWindow, AWindowComesUpClearOfThePointer) {
    auto window = std::make_shared<ui::Window>(platform::makeRect(300, 300, 400, 160),
                                               ui::WindowStyle::titled | ui::WindowStyle::closable,
                                               ui::BackingStore::buffered, false);
    const int screenHeight = gdk_window_get_height(gdk_get_default_root_window());
    const int pointerX = 500;
    const int pointerY = screenHeight - 380;  // the middle of where the frame would put it
    XTestFakeMotionEvent(display_, -1, pointerX, pointerY, 0);
    XSync(display_, False);
    window->orderFrontRegardless();
    int x = -1;
    int y = -1;
    ASSERT_NO_FATAL_FAILURE(originOf(*window, x, y));
    const linuxdesktop::ScreenBox shown{x, y, 400, 160};
    EXPECT_FALSE(shown.overlaps(linuxdesktop::spotAround(pointerX, pointerY))) << x << "," << y;
    window->close();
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

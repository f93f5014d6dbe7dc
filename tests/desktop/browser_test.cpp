// The address-bar key in a real browser from the distribution (Firefox ESR): Ctrl-L there
// selects the US layout, as Command-L does in the macOS browsers.
#include <X11/keysym.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "DesktopHarness.h"

// After gtest, whose names Xlib's macros (None) would take.
#include <X11/Xlib.h>

namespace desktoptest {
namespace {

constexpr const char* kFirefox = "/usr/bin/firefox-esr";

class RealBrowser : public DesktopTest {};

TEST_F(RealBrowser, CtrlLInFirefoxSelectsTheUsLayout) {
    if (::access(kFirefox, X_OK) != 0)
        GTEST_SKIP() << kFirefox << " is not installed (scripts/bootstrap.sh installs it)";
    companion_ = startCompanion();
    ASSERT_EQ(companion({"browser-address", "on"}).status, 0);
    agent_ = startAgent();

    // A profile of its own, in the private desktop's folder, and no first-run pages.
    const std::filesystem::path profile = std::filesystem::path(settingsPath()).parent_path() / "firefox-profile";
    std::filesystem::create_directories(profile);
    Process firefox({kFirefox, "--no-remote", "--new-instance", "--profile", profile.string(), "about:blank"},
                    {{"MOZ_CRASHREPORTER_DISABLE", "1"}, {"MOZ_DISABLE_AUTO_SAFE_MODE", "1"}});
    XWindow window = 0;
    for (auto deadline = Clock::now() + 60s; window == 0 && Clock::now() < deadline && firefox.running();) {
        auto windows = windowsOfProcess(input_.display(), firefox.pid());
        if (!windows.empty()) {
            window = windows.front();
        } else {
            std::this_thread::sleep_for(200ms);
        }
    }
    ASSERT_NE(window, 0u) << "Firefox showed no window\n" << firefox.transcript();
    // Into the page, which makes it the active window.
    XWindowAttributes attributes{};
    ASSERT_NE(XGetWindowAttributes(input_.display(), window, &attributes), 0);
    int x = 0;
    int y = 0;
    XWindow child = 0;
    XTranslateCoordinates(input_.display(), window, DefaultRootWindow(input_.display()), 0, 0, &x, &y, &child);
    input_.click(x + attributes.width / 2, y + attributes.height * 2 / 3);

    // The agent's front application is the browser once the click has reached it; Ctrl-L then
    // selects the US layout. Typed until the window manager has made it the active one.
    bool switched = false;
    for (auto deadline = Clock::now() + 20s; !switched && Clock::now() < deadline;) {
        engines_.select(kPinyin);
        input_.tap(XK_l, {XK_Control_L});
        switched = engines_.waitFor(kUsLayout, 2s).has_value();
        input_.tap(XK_Escape);
    }
    EXPECT_TRUE(switched) << transcripts() << firefox.transcript();
}

}  // namespace
}  // namespace desktoptest

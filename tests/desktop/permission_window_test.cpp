// The permission window, for real: with the accessibility bus switched off (org.a11y.Status
// IsEnabled false) the agent shows its GTK window; switched on, the window goes. A picture of
// the screen is kept for a person to look at.
#include <string>

#include "DesktopHarness.h"
// After GoogleTest: Xlib's macros would break its headers.
#include <X11/Xlib.h>

namespace desktoptest {
namespace {

void setAccessibility(bool enabled) {
    const auto result = runCommand({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                                    "/org/a11y/bus", "--method", "org.freedesktop.DBus.Properties.Set",
                                    "org.a11y.Status", "IsEnabled", enabled ? "<true>" : "<false>"});
    ASSERT_EQ(result.status, 0) << result.output;
}

class PermissionWindow : public DesktopTest {
protected:
    void TearDown() override { setAccessibility(true); }

    // The agent's mapped windows, waited for until there are some (`present`) or none.
    bool waitForWindows(bool present, std::chrono::milliseconds wait) {
        const auto deadline = Clock::now() + wait;
        do {
            XSync(input_.display(), False);
            if (windowsOfProcess(input_.display(), agent_->pid()).empty() != present) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        } while (Clock::now() < deadline);
        return false;
    }
};

TEST_F(PermissionWindow, ShowsWhileAccessibilityIsOffAndGoesWhenItIsOn) {
    ASSERT_NO_FATAL_FAILURE(setAccessibility(false));
    companion_ = startCompanion();
    agent_ = std::make_unique<Process>(std::vector<std::string>{agentProgram()});
    // It shows 6 s after launch.
    ASSERT_TRUE(waitForWindows(true, 15s)) << transcripts();
    const XWindow window = windowsOfProcess(input_.display(), agent_->pid()).front();
    XWindowAttributes attributes{};
    ASSERT_NE(XGetWindowAttributes(input_.display(), window, &attributes), 0);
    EXPECT_EQ(attributes.map_state, IsViewable);
    EXPECT_GT(attributes.width, 200);
    EXPECT_GT(attributes.height, 100);

    // The picture, for a person to look at: the window as drawn on the screen.
    const std::string picture = std::string(VANEKEY_DESKTOP_PICTURES) + "/permission-window.png";
    std::this_thread::sleep_for(500ms);  // let GTK finish its first frame
    const auto taken = runCommand({"import", "-window", "root", picture});
    EXPECT_EQ(taken.status, 0) << taken.output;

    ASSERT_NO_FATAL_FAILURE(setAccessibility(true));
    EXPECT_TRUE(waitForWindows(false, kEffectWait)) << transcripts();
    EXPECT_TRUE(agent_->running()) << transcripts();
}

}  // namespace
}  // namespace desktoptest

// A Qt application's field that had the focus before the agent started: Qt's windows offer no
// AT-SPI Collection interface, so the agent walks the active window's tree for the focused
// element, and an Fn-click records the field with its role (FeatherPad, QT_ACCESSIBILITY=1).
#include <X11/keysym.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>

#include "DesktopHarness.h"

namespace desktoptest {
namespace {

// The first window of `pid` and its place on the screen, as xwininfo tells it.
std::optional<TestApp::Field> windowOf(XInput& input, int pid) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::vector<XWindow> windows = windowsOfProcess(input.display(), pid);
        if (!windows.empty()) {
            CommandResult info = runCommand({"xwininfo", "-id", std::to_string(windows.front())});
            TestApp::Field field;
            std::istringstream lines(info.output);
            for (std::string line; std::getline(lines, line);) {
                auto valueAfter = [&](const std::string& label, int& value) {
                    if (const std::size_t at = line.find(label); at != std::string::npos) {
                        value = std::stoi(line.substr(at + label.size()));
                    }
                };
                valueAfter("Absolute upper-left X:", field.x);
                valueAfter("Absolute upper-left Y:", field.y);
                valueAfter("Width:", field.width);
                valueAfter("Height:", field.height);
            }
            if (info.status == 0 && field.width > 0) return field;
        }
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

class QtFocus : public DesktopTest {};

TEST_F(QtFocus, AQtFieldFocusedBeforeTheAgentStartedIsRecordedWithItsRole) {
    if (access("/usr/bin/featherpad", X_OK) != 0) GTEST_SKIP() << "FeatherPad (package featherpad) is not installed";
    Process editor(std::vector<std::string>{"/usr/bin/featherpad", "--standalone"});
    const std::optional<TestApp::Field> window = windowOf(input_, editor.pid());
    ASSERT_TRUE(window) << editor.transcript();
    // The user clicks into the text area, then starts the agent, which hears no focus event of
    // it. The moment after the click lets the editor take the focus and tell its bus.
    std::this_thread::sleep_for(1s);
    input_.click(window->centerX(), window->centerY(), {}, 150ms);
    std::this_thread::sleep_for(500ms);
    companion_ = startCompanion();
    agent_ = startAgent();
    ASSERT_EQ(companion({"setup", "on"}).status, 0);
    const std::size_t from = companion_->lineCount();
    // No hold: the click describes the field focused before it, heard of by no focus event.
    input_.click(window->centerX(), window->centerY(), {XK_Super_L});
    ASSERT_TRUE(companion_->waitForLine(
        [](const std::string& line) { return line.find("AddLocationInfoByVanekeyAgent") != std::string::npos; },
        kEffectWait, from))
        << transcripts();
    const std::string settings = showSettings();
    EXPECT_NE(settings.find("<string>AXTextArea</string>"), std::string::npos) << settings << transcripts();
}

}  // namespace
}  // namespace desktoptest

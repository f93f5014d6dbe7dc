// The simulated screen behind the view tree: measures text with real fonts, holds the main
// screen, decodes image files, runs layout passes after the current task and keeps the windows
// on screen in order. Main queue only, like the view tree; introspection from the test's thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/UI/UIBackend.h"
#include "Platform/UI/Window.h"

namespace sim {

class Desktop;

// One line of text in the system font, as the screen sets it.
struct TextMetrics {
    platform::Size size;    // the line's logical extent, in points
    int unknownGlyphs = 0;  // characters that no font could show (drawn as boxes)
};
TextMetrics measureText(std::string_view text, const platform::ui::Font& font);

// The detail of a shown or closed window's effect: "height 280".
std::string windowHeightDetail(double height);

class SimUI : public platform::ui::UIBackend {
public:
    explicit SimUI(Desktop& desktop);

    void requireMainQueue(std::string_view operation) override;
    platform::Size fittingSize(const platform::ui::ControlContent& content) override;
    double titleBarHeight(std::uint64_t styleMask) override;
    std::optional<platform::Rect> mainScreenVisibleFrame() override;
    std::optional<platform::ui::Image> loadImage(std::string_view path) override;
    void windowNeedsLayout(platform::ui::Window& window) override;
    // A change of what a shown window draws: the window is redrawn after the current task,
    // once however many changes the task made. Views in no shown window wait for it to come
    // on screen, when it is drawn whole.
    void viewNeedsDisplay(platform::ui::View& view) override;
    void windowTitleDidChange(platform::ui::Window& window) override;
    void windowDidOrderFront(platform::ui::Window& window) override;
    void windowDidClose(platform::ui::Window& window) override;

    // World: the main screen's size in points (default 1440 × 900); none: no screen.
    void setMainScreen(std::optional<platform::Size> size);
    std::optional<platform::Size> mainScreenSize() const { return screen_; }

    // Introspection: the windows on screen, back to front; the front one (null when none).
    std::vector<std::shared_ptr<platform::ui::Window>> windowsOnScreen() const;
    std::shared_ptr<platform::ui::Window> frontWindow() const;
    // The frontmost window on screen with this title; null when none.
    std::shared_ptr<platform::ui::Window> windowTitled(std::string_view title) const;

private:
    Desktop& desktop_;
    std::optional<platform::Size> screen_;
    // Weak: the agent owns its windows; one it drops is gone from the screen.
    std::vector<std::weak_ptr<platform::ui::Window>> onScreen_;
    std::vector<std::weak_ptr<platform::ui::Window>> layoutPending_;
    std::vector<std::weak_ptr<platform::ui::Window>> displayPending_;

    void windowNeedsDisplay(platform::ui::Window& window);
};

}  // namespace sim

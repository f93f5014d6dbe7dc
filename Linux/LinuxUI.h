// The screen behind the view tree on the Linux desktop: each window the agent shows is a GTK 3
// window that mirrors the tree. Buttons, checkboxes and labels are GTK widgets placed at their
// views' frames (a person clicks them, and a click is the button's performClick); boxes and
// images are drawn on a canvas beneath them. Controls are measured by the same widgets, so a
// fitted size is what GTK shows. The window manager draws the title bar, outside the content.
// Main queue only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "Platform/Dispatch.h"
#include "Platform/UI/UIBackend.h"
#include "Platform/UI/Window.h"

namespace linuxdesktop {

class LinuxUI : public platform::ui::UIBackend {
public:
    explicit LinuxUI(platform::Dispatch& dispatch);
    ~LinuxUI() override;
    LinuxUI(const LinuxUI&) = delete;
    LinuxUI& operator=(const LinuxUI&) = delete;

    void requireMainQueue(std::string_view operation) override;
    platform::Size fittingSize(const platform::ui::ControlContent& content) override;
    // 0: the window manager's title bar lies outside the client area.
    double titleBarHeight(std::uint64_t styleMask) override;
    std::optional<platform::Rect> mainScreenVisibleFrame() override;
    std::optional<platform::ui::Image> loadImage(std::string_view path) override;
    void windowNeedsLayout(platform::ui::Window& window) override;
    void viewNeedsDisplay(platform::ui::View& view) override;
    void windowTitleDidChange(platform::ui::Window& window) override;
    void windowDidOrderFront(platform::ui::Window& window) override;
    void windowDidClose(platform::ui::Window& window) override;

    // The GTK window that shows this window; null when it was never on screen.
    void* nativeWindow(const platform::ui::Window& window) const;

    struct Mirror;

private:
    Mirror* mirrorOf(const platform::ui::Window& window) const;
    Mirror& makeMirror(platform::ui::Window& window);
    void scheduleSync(platform::ui::Window& window);
    void purge();

    platform::Dispatch& dispatch_;
    std::vector<std::unique_ptr<Mirror>> mirrors_;
    unsigned purgeTimer_ = 0;
};

}  // namespace linuxdesktop

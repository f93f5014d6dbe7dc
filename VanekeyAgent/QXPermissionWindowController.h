// The permission window, built in code: a titled, closable, miniaturisable window with a
// transparent title bar over its full-size content, no zoom button, movable by its background,
// centred on the screen, with the permission view controller as its content. Main queue.
#pragma once

#include <cstdint>
#include <memory>

#include "Platform/UI/Window.h"
#include "Platform/UI/WindowController.h"
#include "VanekeyAgent/QXPermissionViewController.h"

class QXPermissionWindowController : public platform::ui::WindowController {
public:
    // 0x8007: titled, closable, miniaturizable and full-size content view; not resizable.
    static constexpr std::uint64_t kWindowStyle =
        platform::ui::WindowStyle::titled | platform::ui::WindowStyle::closable |
        platform::ui::WindowStyle::miniaturizable | platform::ui::WindowStyle::fullSizeContentView;

    QXPermissionWindowController();
    // The window is always the one built here; one handed in is ignored.
    explicit QXPermissionWindowController(const std::shared_ptr<platform::ui::Window>& ignored);

    // The content view controller, made on first use and kept.
    const std::shared_ptr<QXPermissionViewController>& permissionVC();

private:
    std::shared_ptr<QXPermissionViewController> permissionVC_;
};

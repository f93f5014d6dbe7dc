/*
 * Builds the permission window in the default constructor, to which the other constructor
 * delegates, and hands it to the base controller before configuring it. The content comes from the
 * lazy accessor, so the window and later callers share one view controller.
 */
#include "VanekeyAgent/QXPermissionWindowController.h"

#include "Platform/UI/Button.h"
#include "VanekeyAgent/QXPermissionResources.h"

namespace ui = platform::ui;

QXPermissionWindowController::QXPermissionWindowController() {
    // The content rectangle is empty: the window takes its size from the root view.
    auto window = std::make_shared<ui::Window>(platform::Rect{}, kWindowStyle, ui::BackingStore::buffered, true);
    setWindow(window);
    window->titlebarAppearsTransparent = true;
    window->setTitle(
        QXPermissionResources::shared().formattedPermissionText(QXPermissionResources::permissionTitleKey));
    if (auto zoom = window->standardWindowButton(ui::WindowButton::zoom)) zoom->setHidden(true);
    window->isOpaque = false;
    window->isMovableByWindowBackground = true;
    window->setContentViewController(permissionVC());
    // Centred last: the window starts empty and has a size to centre by only once its content is
    // set.
    window->center();
}

QXPermissionWindowController::QXPermissionWindowController(const std::shared_ptr<ui::Window>&)
    : QXPermissionWindowController() {}

const std::shared_ptr<QXPermissionViewController>& QXPermissionWindowController::permissionVC() {
    if (!permissionVC_) permissionVC_ = std::make_shared<QXPermissionViewController>();
    return permissionVC_;
}

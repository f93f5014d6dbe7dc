/*
 * Loads image files through the UI backend, after checking for the main queue.
 */
#include "Platform/UI/Graphics.h"

#include "Platform/UI/UIBackend.h"

namespace platform::ui {

std::optional<Image> Image::fromFile(std::string_view path) {
    auto& backend = uiBackend();
    backend.requireMainQueue("Image::fromFile");
    return backend.loadImage(path);
}

}  // namespace platform::ui

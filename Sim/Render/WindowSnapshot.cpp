#include "Sim/Render/WindowSnapshot.h"

#include <system_error>

#include "Sim/Render/PngFile.h"
#include "Sim/Render/WindowPainter.h"

namespace sim {

namespace ui = platform::ui;
namespace fs = std::filesystem;

Pixel Picture::at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return Pixel{};
    return pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)];
}

std::optional<Picture> renderWindow(const ui::Window& window, platform::Appearance appearance, std::string* error) {
    auto surface = screen::paintWindow(window, appearance, error);
    if (!surface) return std::nullopt;
    return screen::pictureOf(surface->get());
}

bool writeWindowSnapshot(const ui::Window& window, platform::Appearance appearance, const fs::path& png,
                         std::string* error) {
    auto fail = [&](const std::string& reason) {
        if (error != nullptr) *error = "cannot write the snapshot to " + png.string() + ": " + reason;
        return false;
    };
    if (png.filename().empty()) return fail("no file name given");
    fs::path folder = png.parent_path().empty() ? fs::path(".") : png.parent_path();
    std::error_code ignored;
    if (!fs::is_directory(folder, ignored)) return fail("the folder " + folder.string() + " does not exist");
    if (fs::is_directory(png, ignored)) return fail("it is a folder");

    std::string reason;
    auto surface = screen::paintWindow(window, appearance, &reason);
    if (!surface) return fail(reason);
    if (!screen::writePng(surface->get(), png, &reason)) return fail(reason);
    return true;
}

bool writeWindowSnapshot(const ui::Window& window, const fs::path& png, std::string* error) {
    return writeWindowSnapshot(window, platform::application().effectiveAppearance(), png, error);
}

std::optional<Picture> readPicture(const fs::path& png) { return screen::readPng(png); }

}  // namespace sim

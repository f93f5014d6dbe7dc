// Pictures of windows as the simulated screen shows them (drawn by WindowPainter in the colours
// of WindowPalette), and their PNG files (PngFile). For looking at what the agent shows and for
// tests of its pixels. Main queue only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Application.h"
#include "Platform/UI/Window.h"

namespace sim {

// One pixel, not premultiplied.
struct Pixel {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 0;
    bool operator==(const Pixel&) const = default;
};

// The pixels of a picture, rows from the top.
class Picture {
public:
    Picture(int width, int height, std::vector<Pixel> pixels)
        : width_(width), height_(height), pixels_(std::move(pixels)) {}
    int width() const { return width_; }
    int height() const { return height_; }
    // Transparent outside the picture.
    Pixel at(int x, int y) const;

private:
    int width_;
    int height_;
    std::vector<Pixel> pixels_;
};

// Pixels per point: pictures are drawn at 2×, as on a high-resolution screen.
inline constexpr double kSnapshotScale = 2;

// Draws the window in the appearance: kSnapshotScale pixels per point, the window's frame
// filling the picture (transparent beyond its rounded corners). Absent for a window without
// area or one too large to draw, with the reason in error.
std::optional<Picture> renderWindow(const platform::ui::Window& window, platform::Appearance appearance,
                                    std::string* error = nullptr);

// Writes the picture of the window as a PNG file, replacing the file only once the picture is
// whole. False with a message in error when it cannot. The second form draws in the
// application's current appearance.
bool writeWindowSnapshot(const platform::ui::Window& window, platform::Appearance appearance,
                         const std::filesystem::path& png, std::string* error);
bool writeWindowSnapshot(const platform::ui::Window& window, const std::filesystem::path& png, std::string* error);

// Reads a PNG file back; absent when it is missing or not a PNG.
std::optional<Picture> readPicture(const std::filesystem::path& png);

}  // namespace sim

// PNG files of pictures: a cairo surface written whole or not at all, and a file read back as
// pixels. Internal to Sim/.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Sim/Render/ScreenResources.h"
#include "Sim/Render/WindowSnapshot.h"

namespace sim::screen {

// The surface's pixels, not premultiplied.
Picture pictureOf(cairo_surface_t* surface);

// Writes the surface as a PNG file into a file beside the target first, so that a failed write
// leaves the old file alone; mode 0644. False with the reason in error.
bool writePng(cairo_surface_t* surface, const std::filesystem::path& png, std::string* error);

// Reads a PNG file; absent when it is missing, not a regular file or not a PNG.
std::optional<Picture> readPng(const std::filesystem::path& png);

}  // namespace sim::screen

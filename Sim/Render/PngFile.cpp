#include "Sim/Render/PngFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

namespace sim::screen {

namespace fs = std::filesystem;

namespace {
cairo_status_t writeToFile(void* closure, const unsigned char* data, unsigned int length) {
    return std::fwrite(data, 1, length, static_cast<std::FILE*>(closure)) == length ? CAIRO_STATUS_SUCCESS
                                                                                    : CAIRO_STATUS_WRITE_ERROR;
}
}  // namespace

Picture pictureOf(cairo_surface_t* surface) {
    int width = cairo_image_surface_get_width(surface);
    int height = cairo_image_surface_get_height(surface);
    int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    cairo_format_t format = cairo_image_surface_get_format(surface);
    std::vector<Pixel> pixels;
    pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < width; ++x) {
            std::uint32_t value = row[x];
            unsigned alpha = format == CAIRO_FORMAT_ARGB32 ? (value >> 24) & 0xff : 0xff;
            auto channel = [&](int shift) -> std::uint8_t {
                unsigned premultiplied = (value >> shift) & 0xff;
                if (alpha == 0) return 0;
                return static_cast<std::uint8_t>(std::min(255u, (premultiplied * 255 + alpha / 2) / alpha));
            };
            pixels.push_back(Pixel{channel(16), channel(8), channel(0), static_cast<std::uint8_t>(alpha)});
        }
    }
    return Picture(width, height, std::move(pixels));
}

bool writePng(cairo_surface_t* surface, const fs::path& png, std::string* error) {
    auto fail = [&](std::string reason) {
        if (error != nullptr) *error = std::move(reason);
        return false;
    };
    fs::path folder = png.parent_path().empty() ? fs::path(".") : png.parent_path();
    std::string temporary = (folder / ("." + png.filename().string() + ".XXXXXX")).string();
    int descriptor = ::mkstemp(temporary.data());
    if (descriptor < 0) return fail(std::strerror(errno));
    ::fchmod(descriptor, 0644);
    std::FILE* file = ::fdopen(descriptor, "wb");
    if (file == nullptr) {
        int saved = errno;
        ::close(descriptor);
        ::unlink(temporary.c_str());
        return fail(std::strerror(saved));
    }
    cairo_status_t status = cairo_surface_write_to_png_stream(surface, writeToFile, file);
    int saved = errno;
    bool closed = std::fclose(file) == 0;
    if (status != CAIRO_STATUS_SUCCESS || !closed) {
        ::unlink(temporary.c_str());
        return fail(status != CAIRO_STATUS_SUCCESS ? cairo_status_to_string(status) : std::strerror(saved));
    }
    if (std::rename(temporary.c_str(), png.c_str()) != 0) {
        saved = errno;
        ::unlink(temporary.c_str());
        return fail(std::strerror(saved));
    }
    return true;
}

std::optional<Picture> readPng(const fs::path& png) {
    std::error_code ignored;
    if (!fs::is_regular_file(png, ignored)) return std::nullopt;
    SurfaceRef surface(cairo_image_surface_create_from_png(png.c_str()));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
    return pictureOf(surface.get());
}

}  // namespace sim::screen

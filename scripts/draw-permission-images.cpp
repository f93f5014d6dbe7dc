// Draws the images of the permission window into Resources/QXPermissionManager.bundle: the three
// row icons (20 by 20 points) and the reveal-in-Finder image (18 by 18 points, a template image:
// black with alpha only, since the system tints it). Each is drawn at 2x and marked 144 dpi, so
// a reader that honours the file's resolution sees it at its size in points.
//
// The PNGs are committed; run this again only after changing a drawing, from the repository
// (libcairo2-dev provides cairo, and with it zlib1g-dev, whose CRC the added chunk carries):
//   libs=$(pkg-config --cflags --libs cairo zlib)
//   g++ -std=c++20 -o /tmp/draw-permission-images scripts/draw-permission-images.cpp $libs
//   /tmp/draw-permission-images Resources/QXPermissionManager.bundle
#include <cairo.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr int kScale = 2;
// 144 dots per inch in dots per metre, as the PNG resolution chunk wants it.
constexpr std::uint32_t kDotsPerMetre = 5669;

struct Rgb {
    double r, g, b;
};

constexpr Rgb rgb(std::uint32_t hex) {
    return {((hex >> 16) & 0xff) / 255.0, ((hex >> 8) & 0xff) / 255.0, (hex & 0xff) / 255.0};
}

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double radius) {
    constexpr double quarter = std::numbers::pi / 2;
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - radius, y + radius, radius, -quarter, 0);
    cairo_arc(cr, x + w - radius, y + h - radius, radius, 0, quarter);
    cairo_arc(cr, x + radius, y + h - radius, radius, quarter, 2 * quarter);
    cairo_arc(cr, x + radius, y + radius, radius, 2 * quarter, 3 * quarter);
    cairo_close_path(cr);
}

// The tile behind a row icon: a rounded square with a gentle top-to-bottom gradient, as the
// system settings draw their privacy icons.
void tile(cairo_t* cr, Rgb top, Rgb bottom) {
    roundedRect(cr, 0.5, 0.5, 19, 19, 4.5);
    cairo_pattern_t* gradient = cairo_pattern_create_linear(0, 0.5, 0, 19.5);
    cairo_pattern_add_color_stop_rgb(gradient, 0, top.r, top.g, top.b);
    cairo_pattern_add_color_stop_rgb(gradient, 1, bottom.r, bottom.g, bottom.b);
    cairo_set_source(cr, gradient);
    cairo_fill(cr);
    cairo_pattern_destroy(gradient);
}

void accessibility(cairo_t* cr) {
    tile(cr, rgb(0x4fa3ff), rgb(0x0a6ee8));
    cairo_set_source_rgb(cr, 1, 1, 1);
    // The figure with open arms: head, arms, body, legs.
    cairo_arc(cr, 10, 4.9, 1.75, 0, 2 * std::numbers::pi);
    cairo_fill(cr);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_width(cr, 1.7);
    cairo_move_to(cr, 4.6, 8.0);
    cairo_line_to(cr, 15.4, 8.0);
    cairo_stroke(cr);
    cairo_move_to(cr, 10, 8.2);
    cairo_line_to(cr, 10, 11.6);
    cairo_move_to(cr, 7.3, 16.2);
    cairo_line_to(cr, 10, 11.4);
    cairo_line_to(cr, 12.7, 16.2);
    cairo_stroke(cr);
}

void fullDiskFolder(cairo_t* cr) {
    tile(cr, rgb(0x9d8cff), rgb(0x5b46d6));
    // The back with its tab in one fill, so that their overlap is not doubled; then the front,
    // opaque, so the folder reads as open towards the viewer.
    cairo_set_source_rgba(cr, 1, 1, 1, 0.75);
    roundedRect(cr, 3.8, 5.0, 5.6, 3.0, 1.0);
    roundedRect(cr, 3.8, 6.4, 12.4, 9.2, 1.2);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    roundedRect(cr, 3.8, 7.9, 12.4, 7.7, 1.2);
    cairo_fill(cr);
}

void screenRecording(cairo_t* cr) {
    tile(cr, rgb(0xff7467), rgb(0xe0342a));
    cairo_set_source_rgb(cr, 1, 1, 1);
    // A display on its stand, with the record dot on the screen.
    cairo_set_line_width(cr, 1.4);
    roundedRect(cr, 3.9, 4.6, 12.2, 8.4, 1.3);
    cairo_stroke(cr);
    cairo_arc(cr, 10, 8.8, 2.1, 0, 2 * std::numbers::pi);
    cairo_fill(cr);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_width(cr, 1.5);
    cairo_move_to(cr, 10, 13.3);
    cairo_line_to(cr, 10, 15.2);
    cairo_move_to(cr, 7.2, 15.6);
    cairo_line_to(cr, 12.8, 15.6);
    cairo_stroke(cr);
}

// Template: only black and its alpha, so the system can tint it for light and dark.
void searchFinder(cairo_t* cr) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_width(cr, 1.7);
    cairo_arc(cr, 7.6, 7.6, 4.9, 0, 2 * std::numbers::pi);
    cairo_stroke(cr);
    cairo_set_line_width(cr, 2.3);
    cairo_move_to(cr, 11.3, 11.3);
    cairo_line_to(cr, 15.4, 15.4);
    cairo_stroke(cr);
}

void appendBigEndian(std::vector<unsigned char>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

// The resolution chunk (pHYs), placed right after the header chunk, which cairo never writes.
std::vector<unsigned char> withResolution(const std::vector<unsigned char>& png) {
    constexpr std::size_t kSignatureAndHeader = 8 + 4 + 4 + 13 + 4;
    std::vector<unsigned char> chunk;
    for (char c : std::string("pHYs")) chunk.push_back(static_cast<unsigned char>(c));
    appendBigEndian(chunk, kDotsPerMetre);
    appendBigEndian(chunk, kDotsPerMetre);
    chunk.push_back(1);  // the unit is the metre
    std::vector<unsigned char> out(png.begin(), png.begin() + kSignatureAndHeader);
    appendBigEndian(out, 9);
    out.insert(out.end(), chunk.begin(), chunk.end());
    // The chunk's CRC covers its type and data, not its length.
    appendBigEndian(out, static_cast<std::uint32_t>(::crc32(0, chunk.data(), static_cast<uInt>(chunk.size()))));
    out.insert(out.end(), png.begin() + kSignatureAndHeader, png.end());
    return out;
}

cairo_status_t collect(void* closure, const unsigned char* data, unsigned int length) {
    auto* bytes = static_cast<std::vector<unsigned char>*>(closure);
    bytes->insert(bytes->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

bool draw(const std::filesystem::path& file, int points, const std::function<void(cairo_t*)>& drawing) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, points * kScale, points * kScale);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, kScale, kScale);
    drawing(cr);
    cairo_destroy(cr);
    std::vector<unsigned char> png;
    cairo_status_t status = cairo_surface_write_to_png_stream(surface, collect, &png);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "cannot encode %s: %s\n", file.c_str(), cairo_status_to_string(status));
        return false;
    }
    png = withResolution(png);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", file.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    std::filesystem::path output = argv[1];
    std::error_code error;
    std::filesystem::create_directories(output, error);
    if (error) {
        std::fprintf(stderr, "cannot make %s: %s\n", output.c_str(), error.message().c_str());
        return 1;
    }
    bool written = draw(output / "Accessbility@2x.png", 20, accessibility) &&
                   draw(output / "Folder@2x.png", 20, fullDiskFolder) &&
                   draw(output / "ScreenRecording@2x.png", 20, screenRecording) &&
                   draw(output / "search_finder@2x.png", 18, searchFinder);
    return written ? 0 : 1;
}

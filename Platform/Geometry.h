// Points, sizes and rectangles in points, as the platform's geometry types. Plain values.
#pragma once

namespace platform {

// Plain geometry values that start at zero and compare field by field with exact floating-point
// equality. A rectangle stores only its origin and size.
struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    Point origin;
    Size size;
    bool operator==(const Rect&) const = default;

    double minX() const { return origin.x; }
    double minY() const { return origin.y; }
    // The far edges are computed on each call: x 10 with width 30 gives 40, and a negative width
    // puts maxX() below minX().
    double maxX() const { return origin.x + size.width; }
    double maxY() const { return origin.y + size.height; }
    double width() const { return size.width; }
    double height() const { return size.height; }
};

constexpr Rect makeRect(double x, double y, double width, double height) {
    return Rect{Point{x, y}, Size{width, height}};
}

}  // namespace platform

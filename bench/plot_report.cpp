// Draws the benchmark report's picture: time against list size on log-log axes, one line per
// series, as a PNG. Reads "SERIES<TAB>RECORDS<TAB>SECONDS" lines (the report generator writes
// them from the benchmarks' JSON), so that the report needs no plotting library.
#include <cairo.h>
#include <pango/pangocairo.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// One measurement: x is the record count, y the seconds.
struct Point {
    double x = 0;
    double y = 0;
};

// The lines of input that share a name. After readSeries the points are never empty and lie in
// ascending x, which plot relies on to draw from left to right.
struct Series {
    std::string name;
    std::vector<Point> points;
};

// The whole text as a number, or absent.
std::optional<double> numberIn(const std::string& text) {
    // Without this check empty text would pass as 0: strtod would consume nothing, and its end
    // pointer would equal the end of the text.
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    // strtod sets errno on a range error but never clears it, so an old value would reject a good
    // number. "1e999" fails here through errno; "inf" is a valid number to strtod and is left to
    // the caller to refuse.
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (errno != 0 || end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

// Series in the order of their first line; the reason when a line does not read.
std::optional<std::vector<Series>> readSeries(std::istream& in, const std::string& source, std::string& error) {
    std::vector<Series> series;
    std::string line;
    // The number counts skipped lines too, so that a message such as "data.tsv:3: ..." points at
    // the line an editor shows.
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.empty() || line.front() == '#') continue;
        // Sets the caller's error and returns nullopt, so that a bad line can be refused with a
        // single return. One bad line gives up the whole input, including the series read so far.
        auto fail = [&](const auto&... what) {
            std::ostringstream message;
            message << source << ':' << number << ": ";
            (message << ... << what);
            error = message.str();
            return std::nullopt;
        };
        std::stringstream fields(line);
        std::string name, x, y, rest;
        // The fourth getline must fail: if it reads anything, the line has too many fields. An
        // empty middle field still passes here, as in "a<TAB><TAB>2", and is refused by numberIn.
        if (!std::getline(fields, name, '\t') || !std::getline(fields, x, '\t') || !std::getline(fields, y, '\t') ||
            std::getline(fields, rest, '\t') || name.empty()) {
            return fail("expected SERIES<TAB>RECORDS<TAB>SECONDS, got \"", line, '"');
        }
        const std::optional<double> records = numberIn(x);
        const std::optional<double> seconds = numberIn(y);
        if (!records || !seconds) return fail('"', x, "\" and \"", y, "\" must be numbers");
        // Log axes have no place for zero, negatives or infinities.
        if (!std::isfinite(*records) || !std::isfinite(*seconds) || *records <= 0 || *seconds <= 0) {
            return fail("records and seconds must be positive, got ", x, " and ", y);
        }
        // Looked up by name in a vector, not a map, to keep the order of first appearance: that
        // order picks each series' colour and its row in the legend. Lines of one series need not
        // be adjacent.
        auto it = std::find_if(series.begin(), series.end(), [&](const Series& s) { return s.name == name; });
        if (it == series.end()) it = series.insert(series.end(), Series{name, {}});
        it->points.push_back(Point{*records, *seconds});
    }
    if (series.empty()) {
        error = source + ": no data";
        return std::nullopt;
    }
    for (auto& s : series) {
        // plot joins neighbouring points, so unsorted input would make the line double back.
        std::sort(s.points.begin(), s.points.end(), [](const Point& a, const Point& b) { return a.x < b.x; });
    }
    return series;
}

// "1 000", "100 000": the grouping the README uses.
std::string countLabel(double value) {
    const std::string digits = std::to_string(std::llround(value));
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A space goes in wherever the digits still to come are a multiple of three: in "100000"
        // at i = 3, with three left, giving "100 000". The test on i keeps it from leading.
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ' ';
        grouped += digits[i];
    }
    return grouped;
}

// Seconds in the unit that keeps the number from 1 to 999: "10 µs", "2 ms", "1 s".
std::string timeLabel(double seconds) {
    static constexpr std::array<std::pair<double, const char*>, 4> kUnits{
        {{1e-9, "ns"}, {1e-6, "µs"}, {1e-3, "ms"}, {1, "s"}}};
    // Climbs to the largest unit not above the value: 2e-5 s passes 1e-6 but not 1e-3, so it reads
    // "20 µs". The small tolerance is for ticks computed with pow, which can fall a hair under a
    // unit; with three digits of precision such a tick would print as "1e+03 µs" instead of "1
    // ms".
    std::size_t unit = 0;
    while (unit + 1 < kUnits.size() && seconds >= kUnits[unit + 1].first * (1 - 1e-9)) ++unit;
    std::ostringstream out;
    out << std::setprecision(3) << seconds / kUnits[unit].first << ' ' << kUnits[unit].second;
    return out.str();
}

// One logarithmic axis: the data's range with a little room, ticks at the decades inside it,
// and at 2 and 5 as well when it spans too few decades to read.
struct LogAxis {
    double low = 0;  // log10 of the axis' ends
    double high = 0;
    // Tick values in the data's own units, not logarithms; fraction takes the logarithm itself.
    std::vector<double> labelled;
    std::vector<double> faint;

    LogAxis(double min, double max) {
        low = std::log10(min);
        high = std::log10(max);
        // A range under one decade is widened to one about its middle. This also keeps fraction
        // from dividing by zero when all values are equal: a lone 1000 gives 2.5 to 3.5, and 2.44
        // to 3.56 with the room added, with labels at 500, 1000 and 2000.
        if (high - low < 1) {
            const double middle = (low + high) / 2;
            low = middle - 0.5, high = middle + 0.5;
        }
        // Taken from the span before either end moves. The extreme points then lie no nearer the
        // edges than 0.06 / 1.12, about 5% of the axis.
        const double room = 0.06 * (high - low);
        low -= room, high += room;
        const bool isNarrow = high - low < 2.5;
        // Rounded outwards so that the partly covered decades at both ends are visited; the range
        // test below drops the ticks that fall outside.
        for (int d = static_cast<int>(std::floor(low)); d <= static_cast<int>(std::ceil(high)); ++d) {
            for (int step = 1; step <= 9; ++step) {
                const double value = step * std::pow(10.0, d);
                const double at = std::log10(value);
                if (at < low || at > high) continue;
                const bool isLabelled = step == 1 || (isNarrow && (step == 2 || step == 5));
                (isLabelled ? labelled : faint).push_back(value);
            }
        }
    }
    // Where a value lies along the axis, from 0 to 1.
    double fraction(double value) const { return (std::log10(value) - low) / (high - low); }
};

// Components from 0 to 1, as cairo takes them.
struct Rgb {
    double red, green, blue;
};
// Told apart by those who do not see every colour (Okabe and Ito's palette).
constexpr std::array<Rgb, 7> kColors{{{0.0, 0.447, 0.698},
                                      {0.835, 0.369, 0.0},
                                      {0.0, 0.620, 0.451},
                                      {0.800, 0.475, 0.655},
                                      {0.337, 0.706, 0.914},
                                      {0.902, 0.624, 0.0},
                                      {0.0, 0.0, 0.0}}};

// Layouts are reference-counted GObjects, so the one reference that comes with a new layout is
// dropped with g_object_unref, not delete.
struct LayoutDeleter {
    void operator()(PangoLayout* layout) const { g_object_unref(layout); }
};

// Draws and measures text on a borrowed cairo context, in that context's current source colour. It
// must not be used once plot has destroyed the context.
class Text {
public:
    explicit Text(cairo_t* cr) : cr_(cr) {}

    // Draws the text with its anchor point at (x, y); xAlign and yAlign are 0 (start), 0.5 or 1.
    void draw(const std::string& text, double x, double y, double xAlign, double yAlign, int size = 11,
              bool isBold = false, bool isVertical = false) {
        auto layout = layoutOf(text, size, isBold);
        int width = 0, height = 0;
        pango_layout_get_pixel_size(layout.get(), &width, &height);
        // Translating first makes the anchor the origin, so the turn is about the anchor and the
        // alignment offsets follow the text's own direction: for vertical text, which reads
        // upwards, xAlign runs along the height of the picture. The restore keeps the turn from
        // later drawing.
        cairo_save(cr_);
        cairo_translate(cr_, x, y);
        if (isVertical) cairo_rotate(cr_, -M_PI / 2);
        cairo_move_to(cr_, -xAlign * width, -yAlign * height);
        pango_cairo_show_layout(cr_, layout.get());
        cairo_restore(cr_);
    }

    // Measures in the regular weight; the size must be the one later given to draw for the width
    // to hold.
    int width(const std::string& text, int size = 11) {
        int width = 0;
        pango_layout_get_pixel_size(layoutOf(text, size, false).get(), &width, nullptr);
        return width;
    }

private:
    std::unique_ptr<PangoLayout, LayoutDeleter> layoutOf(const std::string& text, int size, bool isBold) {
        std::unique_ptr<PangoLayout, LayoutDeleter> layout(pango_cairo_create_layout(cr_));
        std::string font = std::string("DejaVu Sans ") + (isBold ? "Bold " : "") + std::to_string(size);
        PangoFontDescription* description = pango_font_description_from_string(font.c_str());
        pango_layout_set_font_description(layout.get(), description);
        // The layout keeps its own copy of the description, so this one is freed at once.
        pango_font_description_free(description);
        // Set as plain text, not markup, so that "<" or "&" in a series name appears as written.
        pango_layout_set_text(layout.get(), text.c_str(), -1);
        return layout;
    }

    cairo_t* cr_;
};

struct Options {
    std::string input;
    std::string output;
    std::string title;
    std::string xLabel;
    std::string yLabel;
    int width = 960;
    int height = 640;
};

// Needs at least one point and only positive, finite values, as readSeries ensures: the maxima
// start at 0, and the axes take logarithms. Later drawing covers earlier, so the order is grid,
// frame and labels, series, legend. Returns false, with error set, when the PNG cannot be written.
bool plot(const std::vector<Series>& series, const Options& options, std::string& error) {
    double minX = INFINITY, maxX = 0, minY = INFINITY, maxY = 0;
    for (const auto& s : series) {
        for (const auto& p : s.points) {
            minX = std::min(minX, p.x), maxX = std::max(maxX, p.x);
            minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
        }
    }
    const LogAxis xAxis(minX, maxX);
    const LogAxis yAxis(minY, maxY);

    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, options.width, options.height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    Text text(cr);

    // The margins hold the title, tick labels and axis labels. At 960 by 640 the plot area runs
    // from 112 to 920 across and from 64 to 568 down.
    const double left = 112, right = options.width - 40.0, top = 64, bottom = options.height - 72.0;
    auto toX = [&](double x) { return left + xAxis.fraction(x) * (right - left); };
    // Cairo's y grows downwards, so the fraction is taken off the bottom: 0 lands on 568 and 1 on
    // 64.
    auto toY = [&](double y) { return bottom - yAxis.fraction(y) * (bottom - top); };
    // A line one pixel wide is sharp only when centred on a half coordinate; on a whole one it
    // would smear over two pixels.
    auto pixel = [](double at) { return std::round(at) + 0.5; };

    // Grid: labelled values darker, the steps between them faint.
    cairo_set_line_width(cr, 1);
    // The loop holds pointers to the axis' own vectors, so comparing addresses tells which shade
    // to use.
    for (const auto* values : {&xAxis.faint, &xAxis.labelled}) {
        const double shade = values == &xAxis.faint ? 0.93 : 0.80;
        cairo_set_source_rgb(cr, shade, shade, shade);
        for (double value : *values) {
            cairo_move_to(cr, pixel(toX(value)), top);
            cairo_line_to(cr, pixel(toX(value)), bottom);
        }
        cairo_stroke(cr);
    }
    for (const auto* values : {&yAxis.faint, &yAxis.labelled}) {
        const double shade = values == &yAxis.faint ? 0.93 : 0.80;
        cairo_set_source_rgb(cr, shade, shade, shade);
        for (double value : *values) {
            cairo_move_to(cr, left, pixel(toY(value)));
            cairo_line_to(cr, right, pixel(toY(value)));
        }
        cairo_stroke(cr);
    }

    // Axes with their ticks and labels.
    cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
    cairo_rectangle(cr, left + 0.5, top + 0.5, right - left, bottom - top);
    cairo_stroke(cr);
    for (double value : xAxis.labelled) {
        const double x = pixel(toX(value));
        cairo_move_to(cr, x, bottom);
        cairo_line_to(cr, x, bottom + 6);
        cairo_stroke(cr);
        text.draw(countLabel(value), x, bottom + 9, 0.5, 0);
    }
    for (double value : yAxis.labelled) {
        const double y = pixel(toY(value));
        cairo_move_to(cr, left - 6, y);
        cairo_line_to(cr, left, y);
        cairo_stroke(cr);
        text.draw(timeLabel(value), left - 9, y, 1, 0.5);
    }
    text.draw(options.title, options.width / 2.0, 20, 0.5, 0, 14, true);
    text.draw(options.xLabel, (left + right) / 2, options.height - 30.0, 0.5, 0, 12);
    text.draw(options.yLabel, 16, (top + bottom) / 2, 0.5, 0, 12, false, true);

    // The series: lines through the points, each point marked.
    cairo_save(cr);
    // The clip keeps lines and marks inside the frame. It lasts until the restore after the loop,
    // without which it would cut the legend too.
    cairo_rectangle(cr, left, top, right - left, bottom - top);
    cairo_clip(cr);
    for (std::size_t i = 0; i < series.size(); ++i) {
        // Colours repeat from the eighth series on. The legend uses the same index, so the two
        // must change together.
        const Rgb color = kColors[i % kColors.size()];
        cairo_set_source_rgb(cr, color.red, color.green, color.blue);
        cairo_set_line_width(cr, 2.5);
        for (std::size_t k = 0; k < series[i].points.size(); ++k) {
            const Point& p = series[i].points[k];
            if (k == 0)
                cairo_move_to(cr, toX(p.x), toY(p.y));
            else
                cairo_line_to(cr, toX(p.x), toY(p.y));
        }
        cairo_stroke(cr);
        // The stroke has cleared the path, so no line joins the first circle to the last point;
        // each fill does the same for the next. A series of one point has no line and shows only
        // by its mark.
        for (const Point& p : series[i].points) {
            cairo_arc(cr, toX(p.x), toY(p.y), 4.5, 0, 2 * M_PI);
            cairo_fill(cr);
        }
    }
    cairo_restore(cr);

    // The legend in the top-left corner, where costs that grow with the list leave room.
    const double rowHeight = 22, legendX = left + 14, legendY = top + 14;
    int widest = 0;
    for (const auto& s : series) widest = std::max(widest, text.width(s.name));
    // The box starts 8 left of legendX and names start 38 right of it, which leaves 8 pixels after
    // the widest name. Three series make it 78 high.
    const double legendWidth = 38 + widest + 16, legendHeight = rowHeight * static_cast<double>(series.size()) + 12;
    cairo_set_source_rgba(cr, 1, 1, 1, 0.9);
    cairo_rectangle(cr, legendX - 8, legendY - 6, legendWidth, legendHeight);
    // Keeps the rectangle's path, so that the stroke below can outline it.
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0.7, 0.7, 0.7);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    for (std::size_t i = 0; i < series.size(); ++i) {
        const Rgb color = kColors[i % kColors.size()];
        const double y = legendY + rowHeight * static_cast<double>(i) + rowHeight / 2;
        cairo_set_source_rgb(cr, color.red, color.green, color.blue);
        cairo_set_line_width(cr, 2.5);
        cairo_move_to(cr, legendX, y);
        cairo_line_to(cr, legendX + 28, y);
        cairo_stroke(cr);
        cairo_arc(cr, legendX + 14, y, 4.5, 0, 2 * M_PI);
        cairo_fill(cr);
        // Without this the name would be drawn in its series' colour.
        cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
        text.draw(series[i].name, legendX + 38, y, 0, 0.5);
    }

    cairo_destroy(cr);
    cairo_surface_flush(surface);
    // The status is a plain value, so it outlives the surface, which is released before the check
    // so that both outcomes free it.
    const cairo_status_t status = cairo_surface_write_to_png(surface, options.output.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        error = "cannot write " + options.output + ": " + cairo_status_to_string(status);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App cli{"Draws time against list size on log-log axes, one line per series, as a PNG.", "plot_report"};
    Options options;
    cli.add_option("--data", options.input, "SERIES<TAB>RECORDS<TAB>SECONDS lines; - for standard input")->required();
    cli.add_option("--out", options.output, "the PNG file to write")->required();
    cli.add_option("--title", options.title, "the title above the plot");
    cli.add_option("--x-label", options.xLabel, "the horizontal axis' label")->default_val("records in the list");
    cli.add_option("--y-label", options.yLabel, "the vertical axis' label")->default_val("time");
    // This macro returns from main itself on a bad command line or after printing the help.
    CLI11_PARSE(cli, argc, argv);

    std::string error;
    std::optional<std::vector<Series>> series;
    if (options.input == "-") {
        series = readSeries(std::cin, "standard input", error);
    } else {
        std::ifstream in(options.input);
        if (!in) {
            std::cerr << "plot_report: cannot read " << options.input << '\n';
            return 1;
        }
        series = readSeries(in, options.input, error);
    }
    // plot runs only when the data was read, so error holds the message of whichever step failed.
    if (!series || !plot(*series, options, error)) {
        std::cerr << "plot_report: " << error << '\n';
        return 1;
    }
    return 0;
}

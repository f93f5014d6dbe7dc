#include "Scenario/ScenarioTimeline.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

namespace sim {

void Timeline::sourceAt(platform::Time time, std::string identifier) {
    if (!sources.empty() && sources.back().identifier == identifier) return;
    if (!sources.empty() && sources.back().time == time) {
        sources.back().identifier = std::move(identifier);
        return;
    }
    sources.push_back(Source{time, std::move(identifier)});
}

namespace {

double secondsOf(platform::Time time) { return std::chrono::duration<double>(time.sinceOrigin).count(); }

// Time to x: busy stretches at a fixed scale, each idle stretch longer than kIdle drawn as a short
// break that says how long it was.
class TimeScale {
public:
    static constexpr double kIdle = 0.3;         // seconds without anything marked
    static constexpr double kBreakWidth = 28.0;  // points for an idle stretch of any length
    static constexpr double kMaxWidth = 7000.0;
    // What a picture may be at most (an image surface takes up to 32767 points a side): a long
    // run of many idle stretches (a permission window every 6 s for hours) is narrowed to fit.
    static constexpr double kHardMaxWidth = 30000.0;
    static constexpr double kMinStretch = 60.0;

    TimeScale(std::vector<double> times, double left) : left_(left) {
        std::sort(times.begin(), times.end());
        times.erase(std::unique(times.begin(), times.end()), times.end());
        times_ = std::move(times);
        double busy = 0;
        std::size_t breaks = 0;
        for (std::size_t i = 1; i < times_.size(); ++i) {
            double gap = times_[i] - times_[i - 1];
            if (gap > kIdle) {
                ++breaks;
            } else {
                busy += gap;
            }
        }
        // Idle stretches take at most half the picture: beyond that many, each is narrower.
        const auto breakCount = static_cast<double>(breaks);
        breakWidth_ = breaks == 0 ? kBreakWidth : std::min(kBreakWidth, kMaxWidth / 2 / breakCount);
        // 10 ms is 15 points where the run allows it, never so little that a busy second vanishes
        // unless the picture could not hold it.
        perSecond_ = 1500.0;
        double room = kMaxWidth - breakCount * breakWidth_;
        if (busy > 0 && busy * perSecond_ > room) perSecond_ = std::max(100.0, room / busy);
        if (busy > 0 && busy * perSecond_ > kHardMaxWidth - kMaxWidth / 2) {
            perSecond_ = (kHardMaxWidth - kMaxWidth / 2) / busy;
        }
        // A busy stretch is wide enough for the labels of its marks, where the picture allows.
        const double minStretch = breaks == 0 ? 0 : std::min(kMinStretch, kMaxWidth / 4 / breakCount);
        xs_.push_back(left_ + 10);
        double stretchStart = xs_.back();
        for (std::size_t i = 1; i < times_.size(); ++i) {
            double gap = times_[i] - times_[i - 1];
            if (gap > kIdle) {
                const double zigzagAt = std::max(xs_.back(), stretchStart + minStretch);
                breakStarts_.push_back(zigzagAt);
                xs_.push_back(zigzagAt + breakWidth_);
                stretchStart = xs_.back();
            } else {
                xs_.push_back(xs_.back() + gap * perSecond_);
            }
        }
    }

    double x(double t) const {
        auto at = std::lower_bound(times_.begin(), times_.end(), t);
        if (at == times_.end()) return xs_.back();
        auto i = static_cast<std::size_t>(at - times_.begin());
        if (*at == t || i == 0) return xs_[i];
        double gap = times_[i] - times_[i - 1];
        double part = (t - times_[i - 1]) / gap;
        return xs_[i - 1] + part * (xs_[i] - xs_[i - 1]);
    }
    double right() const { return xs_.back(); }
    // The idle stretches: where each starts and ends, in seconds, and where its zigzag starts.
    struct Break {
        double from, to, x;
    };
    std::vector<Break> breaks() const {
        std::vector<Break> out;
        for (std::size_t i = 1; i < times_.size(); ++i) {
            if (times_[i] - times_[i - 1] > kIdle) {
                out.push_back({times_[i - 1], times_[i], breakStarts_[out.size()]});
            }
        }
        return out;
    }
    const std::vector<double>& times() const { return times_; }

private:
    double left_;
    double breakWidth_ = kBreakWidth;
    double perSecond_ = 1500.0;
    std::vector<double> times_;
    std::vector<double> xs_;
    std::vector<double> breakStarts_;
};

struct Colour {
    double r, g, b;
};

constexpr Colour kPalette[] = {{0.30, 0.55, 0.85}, {0.90, 0.55, 0.20}, {0.35, 0.70, 0.40}, {0.80, 0.35, 0.55},
                               {0.55, 0.45, 0.80}, {0.60, 0.60, 0.25}, {0.30, 0.70, 0.70}, {0.75, 0.40, 0.30}};
constexpr Colour kNone{0.85, 0.85, 0.85};

void setColour(cairo_t* cr, Colour c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

void text(cairo_t* cr, double x, double y, const std::string& words, double size = 11) {
    cairo_set_font_size(cr, size);
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, words.c_str());
}

double textWidth(cairo_t* cr, const std::string& words, double size = 11) {
    cairo_set_font_size(cr, size);
    cairo_text_extents_t extents{};
    cairo_text_extents(cr, words.c_str(), &extents);
    return extents.x_advance;
}

std::string secondsText(double seconds) {
    char buffer[32];
    if (seconds >= 100) {
        std::snprintf(buffer, sizeof buffer, "%.1fs", seconds);
    } else {
        std::snprintf(buffer, sizeof buffer, "%.3fs", seconds);
    }
    return buffer;
}

}  // namespace

namespace {

constexpr double kLeft = 120, kTop = 36, kBand = 30, kLane = 36;
constexpr const char* kLanes[] = {"input source", "clicks", "keys", "tap", "windows"};
constexpr double kLanesBottom = kTop + kBand + 4 * kLane;
constexpr double kLabelSize = 8;

std::size_t laneOf(Timeline::Mark::Kind kind) {
    using Kind = Timeline::Mark::Kind;
    switch (kind) {
        case Kind::click:
            return 1;
        case Kind::key:
        case Kind::keyUp:
            return 2;
        case Kind::tapOff:
        case Kind::tapOn:
            return 3;
        case Kind::windowShown:
        case Kind::windowClosed:
            return 4;
    }
    return 1;
}

double laneTop(std::size_t lane) { return kTop + kBand + static_cast<double>(lane - 1) * kLane; }

// What is marked for itself (a key typed, a click, a window) is labelled before what follows
// from it (a key let go, the tap off and on), which gets the room that is left.
bool isPrimary(Timeline::Mark::Kind kind) {
    using Kind = Timeline::Mark::Kind;
    return kind == Kind::key || kind == Kind::click || kind == Kind::windowShown;
}

std::vector<double> markedTimes(const Timeline& timeline) {
    std::vector<double> times{0.0, secondsOf(timeline.end)};
    times.reserve(2 + timeline.sources.size() + timeline.marks.size());
    for (const auto& source : timeline.sources) times.push_back(secondsOf(source.time));
    for (const auto& mark : timeline.marks) times.push_back(secondsOf(mark.time));
    return times;
}

// The layout on a scale, with text measured in the face `cr` has.
TimelineLayout layOut(const Timeline& timeline, const TimeScale& scale, cairo_t* cr, std::size_t sourceCount) {
    TimelineLayout layout;
    layout.width = std::max(640.0, scale.right() + 50);
    layout.height = kLanesBottom + 50 + 18.0 * static_cast<double>(sourceCount + 1);
    for (const auto& [from, to, at] : scale.breaks()) {
        double x0 = at + 4, x1 = scale.x(to) - 4;
        // A break narrowed to almost nothing (among thousands) has no room for a zigzag.
        if (x1 - x0 >= 3) layout.zigzags.push_back({x0, kTop, x1, kLanesBottom});
    }
    // In time order, the marks recorded ahead of their time (a key's let-go) in their place.
    std::vector<std::size_t> order(timeline.marks.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return timeline.marks[a].time < timeline.marks[b].time; });
    auto isFree = [&](const TimelineLayout::Box& box) {
        if (box.left < kLeft || box.right > layout.width - 4) return false;
        auto hits = [&](const TimelineLayout::Box& other) { return box.overlaps(other); };
        return std::none_of(layout.zigzags.begin(), layout.zigzags.end(), hits) &&
               std::none_of(layout.labels.begin(), layout.labels.end(),
                            [&](const TimelineLayout::Label& label) { return hits(label.box); });
    };
    for (bool primary : {true, false}) {
        for (std::size_t index : order) {
            const auto& mark = timeline.marks[index];
            if (mark.label.empty() || isPrimary(mark.kind) != primary) continue;
            const double x = scale.x(secondsOf(mark.time));
            const double w = textWidth(cr, mark.label, kLabelSize);
            const double top = laneTop(laneOf(mark.kind));
            // Beside the mark on the lane's first row, then its second; right of it, then left.
            for (double baseline : {top + 21, top + 31}) {
                bool placed = false;
                for (double left : {x + 6, x - 6 - w}) {
                    TimelineLayout::Box box{left, baseline - kLabelSize, left + w, baseline + 2};
                    if (isFree(box)) {
                        layout.labels.push_back({box, mark.label, index});
                        placed = true;
                        break;
                    }
                }
                if (placed) break;
            }
        }
    }
    return layout;
}

// A surface to measure text on, in the picture's face.
struct Measure {
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface{
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1), cairo_surface_destroy};
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> context{cairo_create(surface.get()), cairo_destroy};
};

// A face with Latin and Chinese glyphs: typed text may be either (fonts-wqy-microhei).
void selectFace(cairo_t* cr) {
    cairo_select_font_face(cr, "WenQuanYi Micro Hei", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
}

std::vector<std::string> sourcesInOrder(const Timeline& timeline) {
    std::vector<std::string> order;
    for (const auto& source : timeline.sources) {
        if (!source.identifier.empty() && std::find(order.begin(), order.end(), source.identifier) == order.end()) {
            order.push_back(source.identifier);
        }
    }
    return order;
}

}  // namespace

TimelineLayout layoutTimeline(const Timeline& timeline) {
    TimeScale scale(markedTimes(timeline), kLeft);
    Measure measure;
    selectFace(measure.context.get());
    return layOut(timeline, scale, measure.context.get(), sourcesInOrder(timeline).size());
}

bool writeTimeline(const Timeline& timeline, const std::filesystem::path& file, std::string& error) {
    const double lanesBottom = kLanesBottom;
    TimeScale scale(markedTimes(timeline), kLeft);

    // The sources in the order they first appear, each with its colour.
    const std::vector<std::string> order = sourcesInOrder(timeline);
    auto colourOf = [&](const std::string& identifier) {
        if (identifier.empty()) return kNone;
        auto at = std::find(order.begin(), order.end(), identifier) - order.begin();
        return kPalette[static_cast<std::size_t>(at) % std::size(kPalette)];
    };

    TimelineLayout layout;
    {
        Measure measure;
        selectFace(measure.context.get());
        layout = layOut(timeline, scale, measure.context.get(), order.size());
    }
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(layout.width), static_cast<int>(layout.height)),
        cairo_surface_destroy);
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> context(cairo_create(surface.get()), cairo_destroy);
    cairo_t* cr = context.get();
    selectFace(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    text(cr, 10, 20,
         "The run over time: idle stretches over " + secondsText(TimeScale::kIdle) +
             " are shortened (zigzag); the lines run through every lane",
         12);

    // Lane labels and rules.
    for (std::size_t i = 0; i < std::size(kLanes); ++i) {
        double y = i == 0 ? kTop : laneTop(i);
        double h = i == 0 ? kBand : kLane;
        cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
        text(cr, 10, y + h / 2 + 4, kLanes[i]);
        cairo_set_source_rgb(cr, 0.92, 0.92, 0.92);
        cairo_rectangle(cr, kLeft, y + h - 1, scale.right() - kLeft + 10, 1);
        cairo_fill(cr);
    }

    // The input source band.
    for (std::size_t i = 0; i < timeline.sources.size(); ++i) {
        double from = scale.x(secondsOf(timeline.sources[i].time));
        // The last source goes on a little past the end, so that one chosen at the very end shows.
        double to =
            i + 1 < timeline.sources.size() ? scale.x(secondsOf(timeline.sources[i + 1].time)) : scale.right() + 20;
        setColour(cr, colourOf(timeline.sources[i].identifier));
        cairo_rectangle(cr, from, kTop + 3, std::max(1.0, to - from), kBand - 8);
        cairo_fill(cr);
    }

    // Idle stretches: a zigzag across the lanes and how long each was (where there is room).
    double breakLabelEnd = 0;
    std::size_t zigzag = 0;
    for (const auto& [from, to, at] : scale.breaks()) {
        double x0 = at + 4, x1 = scale.x(to) - 4;
        if (zigzag >= layout.zigzags.size() || layout.zigzags[zigzag].left != x0) continue;
        ++zigzag;
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_rectangle(cr, x0, kTop, x1 - x0, lanesBottom - kTop);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
        cairo_set_line_width(cr, 1);
        for (double y = kTop; y < lanesBottom; y += 8) {
            cairo_move_to(cr, x0, y);
            cairo_line_to(cr, x1, y + 4);
            cairo_line_to(cr, x0, y + 8);
        }
        cairo_stroke(cr);
        if (x0 - 2 >= breakLabelEnd) {
            text(cr, x0 - 2, lanesBottom + 12, "+" + secondsText(to - from), 8);
            breakLabelEnd = x0 - 2 + textWidth(cr, "+" + secondsText(to - from), 8) + 4;
        }
    }

    // The marks, each with a faint line through every lane.
    for (const auto& mark : timeline.marks) {
        double x = scale.x(secondsOf(mark.time));
        Colour colour{0.2, 0.2, 0.2};
        switch (mark.kind) {
            case Timeline::Mark::Kind::click:
            case Timeline::Mark::Kind::key:
                break;
            case Timeline::Mark::Kind::keyUp:
                colour = {0.55, 0.55, 0.55};
                break;
            case Timeline::Mark::Kind::tapOff:
                colour = {0.85, 0.15, 0.15};
                break;
            case Timeline::Mark::Kind::tapOn:
                colour = {0.15, 0.6, 0.2};
                break;
            case Timeline::Mark::Kind::windowShown:
                colour = {0.2, 0.35, 0.8};
                break;
            case Timeline::Mark::Kind::windowClosed:
                colour = {0.5, 0.5, 0.7};
                break;
        }
        cairo_set_source_rgba(cr, colour.r, colour.g, colour.b, 0.18);
        cairo_rectangle(cr, x - 0.5, kTop, 1, lanesBottom - kTop);
        cairo_fill(cr);
        double y = laneTop(laneOf(mark.kind));
        setColour(cr, colour);
        if (mark.kind == Timeline::Mark::Kind::windowClosed || mark.kind == Timeline::Mark::Kind::tapOff) {
            cairo_move_to(cr, x - 4, y + 5);
            cairo_line_to(cr, x + 4, y + 13);
            cairo_move_to(cr, x + 4, y + 5);
            cairo_line_to(cr, x - 4, y + 13);
            cairo_set_line_width(cr, 2);
            cairo_stroke(cr);
        } else if (mark.kind == Timeline::Mark::Kind::keyUp) {
            // A key let go: a ring where a typed key is a dot.
            cairo_arc(cr, x, y + 9, 3.5, 0, 2 * M_PI);
            cairo_set_line_width(cr, 1.5);
            cairo_stroke(cr);
        } else {
            cairo_arc(cr, x, y + 9, 3.5, 0, 2 * M_PI);
            cairo_fill(cr);
        }
    }
    cairo_set_source_rgb(cr, 0.25, 0.25, 0.25);
    for (const auto& label : layout.labels) text(cr, label.box.left, label.box.bottom - 2, label.text, kLabelSize);

    // The time of each busy stretch's start below the lanes.
    cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
    double stampEnd = 0;
    const auto& all = scale.times();
    for (std::size_t i = 0; i < all.size(); ++i) {
        bool starts = i == 0 || all[i] - all[i - 1] > TimeScale::kIdle;
        double x = scale.x(all[i]);
        if (!starts || x < stampEnd) continue;
        cairo_rectangle(cr, x, lanesBottom, 1, 4);
        cairo_fill(cr);
        text(cr, x + 2, lanesBottom + 24, secondsText(all[i]), 9);
        stampEnd = x + textWidth(cr, secondsText(all[i]), 9) + 8;
    }

    // The legend.
    double y = lanesBottom + 46;
    for (std::size_t i = 0; i <= order.size(); ++i) {
        const std::string name = i < order.size() ? order[i] : std::string();
        setColour(cr, colourOf(name));
        cairo_rectangle(cr, 10, y - 9, 24, 10);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
        text(cr, 40, y, name.empty() ? "no input source" : name, 10);
        y += 18;
    }

    cairo_surface_flush(surface.get());
    std::error_code ignored;
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ignored);
    auto status = cairo_surface_write_to_png(surface.get(), file.c_str());
    if (status != CAIRO_STATUS_SUCCESS) {
        error = "cannot write " + file.string() + ": " + cairo_status_to_string(status);
        return false;
    }
    return true;
}

}  // namespace sim

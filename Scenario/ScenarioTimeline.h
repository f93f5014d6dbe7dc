// A picture of a run over time: the current input source as a band, with the clicks, the keys,
// the keyboard tap going off and on and the windows marked on lanes below it. Idle stretches are
// shortened, so that 10 ms beside a key shows as well as a minute of waiting. Filled and drawn on
// the desktop's thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Dispatch.h"

namespace sim {

struct Timeline {
    // The current input source from this time on ("" for none).
    struct Source {
        platform::Time time;
        std::string identifier;
    };
    struct Mark {
        // key: a key typed into an application (at its key-down); keyUp: a key let go.
        enum class Kind { click, key, keyUp, tapOff, tapOn, windowShown, windowClosed };
        platform::Time time;
        Kind kind;
        std::string label;
    };
    std::vector<Source> sources;
    std::vector<Mark> marks;
    platform::Time end{};

    // Records the source when it differs from the last one recorded.
    void sourceAt(platform::Time time, std::string identifier);
};

// Where the picture puts what it shows: its size, the zigzags of the idle stretches and the
// marks' labels, in points from the top left. Labels overlap neither one another nor a zigzag;
// typed keys, clicks and windows are labelled first, each beside its mark where there is room.
struct TimelineLayout {
    struct Box {
        double left, top, right, bottom;
        bool overlaps(const Box& other) const {
            return left < other.right && other.left < right && top < other.bottom && other.top < bottom;
        }
    };
    struct Label {
        Box box;
        std::string text;
        std::size_t mark;  // its index in the timeline's marks
    };
    double width = 0;
    double height = 0;
    std::vector<Box> zigzags;
    std::vector<Label> labels;
};
TimelineLayout layoutTimeline(const Timeline& timeline);

// Writes the picture as PNG; false, with the reason in `error`, when it cannot be written.
bool writeTimeline(const Timeline& timeline, const std::filesystem::path& file, std::string& error);

}  // namespace sim

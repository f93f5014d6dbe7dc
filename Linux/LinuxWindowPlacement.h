// Where a window the agent brings up lands on the Linux desktop: where its frame says, unless
// it would cover the spot the user is working at (the pointer, where the last click went into
// a field): then beside that spot, above or below it, on the screen's work area. Pure.
#pragma once

#include <optional>

namespace linuxdesktop {

// Screen pixels, y down from the top.
struct ScreenBox {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool overlaps(const ScreenBox& other) const {
        return x < other.x + other.width && other.x < x + width && y < other.y + other.height && other.y < y + height;
    }
    bool operator==(const ScreenBox&) const = default;
};

// The room kept around the pointer for the field under it: a line of text and its label.
inline constexpr int kSpotHalfWidth = 160;
inline constexpr int kSpotHalfHeight = 40;

// The spot around a pointer at (x, y).
ScreenBox spotAround(int x, int y);

// The window's box: `wanted` when it keeps clear of `spot` (or there is none); else the same
// size moved above or below the spot, whichever has the room on `workArea` (below first), its
// x kept inside the work area; `wanted` when neither side has room.
ScreenBox clearOf(const ScreenBox& wanted, const ScreenBox& workArea, const std::optional<ScreenBox>& spot);

}  // namespace linuxdesktop

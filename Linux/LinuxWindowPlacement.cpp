#include "Linux/LinuxWindowPlacement.h"

#include <algorithm>

namespace linuxdesktop {

namespace {
// Between the window and the spot it keeps clear of.
constexpr int kGap = 12;
}  // namespace

ScreenBox spotAround(int x, int y) {
    return ScreenBox{x - kSpotHalfWidth, y - kSpotHalfHeight, 2 * kSpotHalfWidth, 2 * kSpotHalfHeight};
}

ScreenBox clearOf(const ScreenBox& wanted, const ScreenBox& workArea, const std::optional<ScreenBox>& spot) {
    if (!spot || !wanted.overlaps(*spot)) return wanted;
    ScreenBox moved = wanted;
    moved.x = std::clamp(wanted.x, workArea.x, std::max(workArea.x, workArea.x + workArea.width - wanted.width));
    const int below = spot->y + spot->height + kGap;
    const int above = spot->y - kGap - wanted.height;
    if (below + wanted.height <= workArea.y + workArea.height) {
        moved.y = below;
    } else if (above >= workArea.y) {
        moved.y = above;
    } else {
        return wanted;
    }
    return moved;
}

}  // namespace linuxdesktop

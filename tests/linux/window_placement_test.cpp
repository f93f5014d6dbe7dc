// Where the agent's windows land on the Linux desktop: clear of the spot the user works at.
#include <gtest/gtest.h>

#include "Linux/LinuxWindowPlacement.h"

namespace {

using linuxdesktop::ScreenBox;

TEST(LinuxWindowPlacement, AWindowKeepsClearOfTheSpotUnderThePointer) {
    const ScreenBox work{0, 30, 1280, 770};  // a panel across the top
    const ScreenBox centred{340, 206, 600, 280};
    struct Case {
        const char* name;
        std::optional<ScreenBox> spot;
        ScreenBox placed;
    };
    const Case cases[] = {
        {"no spot known", std::nullopt, centred},
        {"a spot elsewhere", linuxdesktop::spotAround(100, 700), centred},
        // The field in the middle: below it, where there is room.
        {"a spot under the window", linuxdesktop::spotAround(640, 340), ScreenBox{340, 392, 600, 280}},
        // Near the bottom there is no room below: above it.
        {"a spot low on the screen", ScreenBox{300, 460, 800, 80}, ScreenBox{340, 168, 600, 280}},
        // Neither side has room for the window: it stays where it was wanted.
        {"a spot as tall as the screen", ScreenBox{300, 40, 100, 740}, centred},
    };
    for (const auto& c : cases) {
        const ScreenBox placed = linuxdesktop::clearOf(centred, work, c.spot);
        EXPECT_EQ(placed, c.placed) << c.name << ": " << placed.x << "," << placed.y;
        if (c.spot && !(placed == centred)) {
            EXPECT_FALSE(placed.overlaps(*c.spot)) << c.name;
        }
    }
}

}  // namespace

// Reads back every input-source selection the agent makes: when the current source is not the
// one selected, it is selected once more a moment later, and a selection that still does not
// take is logged. Main queue, where every selection is made.
#pragma once

#include <chrono>
#include <string_view>

#include "Platform/Dispatch.h"

class QXSelectionCheck {
public:
    // Long enough for an input method that is slow to wake, short enough that the user has
    // typed little with the wrong one.
    static constexpr platform::Duration retryDelay = std::chrono::milliseconds(50);

    // After the platform was asked to select `inputSourceID`: one read of the current source,
    // and on a mismatch a retry queued for later; nothing waits. A later selection makes a
    // pending retry moot (the user's source has moved on), so it is dropped.
    static void didSelect(std::string_view inputSourceID);
    // Whether the current source is the one with this identifier; no allocation.
    static bool isCurrent(std::string_view inputSourceID);
};

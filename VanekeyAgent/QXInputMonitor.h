// Click-triggered switching: a left click is checked a tenth of a second later against the
// recorded locations, and the first match's input source is selected. Stateless; main queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Platform/Dispatch.h"
#include "Platform/Value.h"
#include "VanekeyAgent/LocationInfo.h"

class QXInputMonitor {
public:
    // The focus settles a moment after the press; the check looks then.
    static constexpr platform::Duration checkDelay = std::chrono::milliseconds(100);
    // Every left-button press: schedules checkAndSwitchInput on the main queue 0.1 s ahead.
    static void handleMouseDown();
    static void checkAndSwitchInput();
    // Has the settings store index each location list when it takes a new one (another
    // process's change is taken off the main thread), so that the first click after a change
    // does not build the index. Once, at launch.
    static void deriveLocationIndexes();

    // The "InputID" of the first record that matches the current location, or absent (also
    // when the first match has none). Records are dictionaries; entries count only as strings.
    static std::optional<std::string> matchLocation(const platform::Array& locations, const LocationInfo& current);
    // The same among the candidates only: positions in the list, ascending, of records whose
    // "BundleIdentifier" is the current one's (QXLocationIndex::recordsOf).
    static std::optional<std::string> matchLocation(const platform::Array& locations,
                                                    std::span<const std::uint32_t> candidates,
                                                    const LocationInfo& current);
    static bool isSameElement(const platform::Dictionary& record, const LocationInfo& current);

    // Counts the selection under "SwitchTimes" first, whatever its outcome, then selects.
    static void selectInputSource(std::string_view inputSourceID);
};

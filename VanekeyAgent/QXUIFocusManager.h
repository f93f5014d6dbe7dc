// Describes the current location (the frontmost application and its focused element) and
// captures it as a new location record. Stateless; main queue.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Accessibility.h"
#include "VanekeyAgent/LocationInfo.h"

class QXUIFocusManager {
public:
    // The attribute as a string; the empty string without an element, without the attribute
    // or for a value of any other type.
    static std::string copyStringAttribute(const platform::ElementRef& element, std::string_view attribute);
    // Absent without a frontmost application, without its bundle identifier, or while the
    // excluded application is frontmost.
    static std::optional<LocationInfo> currentLocationInfo();
    // Appends the current location to the list in use in one guarded read-modify-write, and
    // tells the companion once the list is written. A value there that is not a list is left
    // as it is and logged.
    static void saveCurrentLocation();
};

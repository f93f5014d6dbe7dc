// The description of one place: an element of an application, as a location record holds it.
// A plain value; any queue.
#pragma once

#include <string>
#include <string_view>

#include "Platform/Value.h"

struct LocationInfo {
    std::string axIdentifier;
    std::string axHelp;
    std::string axRole;
    std::string axRoleDescription;
    std::string axSubrole;
    std::string axTitle;
    std::string axPlaceholderValue;
    std::string axDescription;
    std::string bundleIdentifier;
    std::string name;

    bool operator==(const LocationInfo&) const = default;

    // The stored record: the ten entries under their keys, no "InputID".
    platform::Dictionary toRecord() const;

    // Record keys, which are the accessibility attribute names.
    static constexpr std::string_view identifierKey = "AXIdentifier";
    static constexpr std::string_view helpKey = "AXHelp";
    static constexpr std::string_view roleKey = "AXRole";
    static constexpr std::string_view roleDescriptionKey = "AXRoleDescription";
    static constexpr std::string_view subroleKey = "AXSubrole";
    static constexpr std::string_view titleKey = "AXTitle";
    static constexpr std::string_view placeholderValueKey = "AXPlaceholderValue";
    static constexpr std::string_view descriptionKey = "AXDescription";
    static constexpr std::string_view bundleIdentifierKey = "BundleIdentifier";
    static constexpr std::string_view nameKey = "Name";
    static constexpr std::string_view inputIdKey = "InputID";
};

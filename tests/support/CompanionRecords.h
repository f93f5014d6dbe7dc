// The records the companion-writer test program appends: shared with the test that checks
// them, so that both sides agree on every entry.
#pragma once

#include <string>

#include "Platform/Value.h"

namespace testing_support {

// A record as the companion's own list editing would add it: the ten entries of a captured
// one, told apart by its identifier.
inline platform::Value companionRecord(const std::string& identifier) {
    using platform::Dictionary;
    using platform::Value;
    return Value(Dictionary{{"AXDescription", ""},
                            {"AXHelp", ""},
                            {"AXIdentifier", Value(identifier)},
                            {"AXPlaceholderValue", ""},
                            {"AXRole", "AXTextField"},
                            {"AXRoleDescription", "text field"},
                            {"AXSubrole", ""},
                            {"AXTitle", Value(identifier)},
                            {"BundleIdentifier", "com.apple.Notes"},
                            {"Name", "Notes"}});
}

}  // namespace testing_support

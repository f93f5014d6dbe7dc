/*
 * Turns a place into the dictionary form whose keys QXInputMonitor reads when it matches records.
 */
#include "VanekeyAgent/LocationInfo.h"

platform::Dictionary LocationInfo::toRecord() const {
    // Empty fields are written as empty strings, not left out: isSameElement rejects a record that
    // lacks one of its six attributes.
    return platform::Dictionary{
        {std::string(identifierKey), platform::Value(axIdentifier)},
        {std::string(helpKey), platform::Value(axHelp)},
        {std::string(roleKey), platform::Value(axRole)},
        {std::string(roleDescriptionKey), platform::Value(axRoleDescription)},
        {std::string(subroleKey), platform::Value(axSubrole)},
        {std::string(titleKey), platform::Value(axTitle)},
        {std::string(placeholderValueKey), platform::Value(axPlaceholderValue)},
        {std::string(descriptionKey), platform::Value(axDescription)},
        {std::string(bundleIdentifierKey), platform::Value(bundleIdentifier)},
        {std::string(nameKey), platform::Value(name)},
    };
}

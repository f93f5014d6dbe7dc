/*
 * Tests the full 64-bit number case by case, so 4294967297 comes back absent and is not cut down
 * to 1, accessibility.
 */
#include "VanekeyAgent/QXPermissionAuthType.h"

std::optional<QXPermissionAuthType> authTypeFromRawValue(std::int64_t rawValue) {
    switch (rawValue) {
        case 0:
            return QXPermissionAuthType::none;
        case 1:
            return QXPermissionAuthType::accessibility;
        case 2:
            return QXPermissionAuthType::fullDisk;
        case 3:
            return QXPermissionAuthType::screenCapture;
        default:
            return std::nullopt;
    }
}

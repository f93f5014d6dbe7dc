// The kinds of permission the agent can show and watch, with the platform-stable raw values
// they are stored and compared by. Plain values; any queue.
#pragma once

#include <cstdint>
#include <optional>

enum class QXPermissionAuthType : int {
    none = 0,  // no permission: always granted
    accessibility = 1,
    fullDisk = 2,
    screenCapture = 3,
};

// The kind with this raw value; absent for every value but 0 to 3.
std::optional<QXPermissionAuthType> authTypeFromRawValue(std::int64_t rawValue);

constexpr int rawValueOf(QXPermissionAuthType authType) { return static_cast<int>(authType); }

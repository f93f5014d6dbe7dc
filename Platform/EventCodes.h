// The platform's raw event vocabulary: Core Graphics event types and tap notices, tap
// locations, placements and options, and NSEventModifierFlags. Every backend translates its
// window system's events to these numbers; the agent may write out the ones it uses, as it
// would against the SDK. Plain constants; any queue.
#pragma once

#include <cstdint>

namespace platform {

// CGEventType.
inline constexpr std::uint32_t kLeftMouseDown = 1;
inline constexpr std::uint32_t kLeftMouseUp = 2;
inline constexpr std::uint32_t kRightMouseDown = 3;
inline constexpr std::uint32_t kRightMouseUp = 4;
inline constexpr std::uint32_t kMouseMoved = 5;
inline constexpr std::uint32_t kLeftMouseDragged = 6;
inline constexpr std::uint32_t kRightMouseDragged = 7;
inline constexpr std::uint32_t kKeyDown = 10;
inline constexpr std::uint32_t kKeyUp = 11;
inline constexpr std::uint32_t kFlagsChanged = 12;
inline constexpr std::uint32_t kScrollWheel = 22;
inline constexpr std::uint32_t kOtherMouseDown = 25;
inline constexpr std::uint32_t kOtherMouseUp = 26;
inline constexpr std::uint32_t kOtherMouseDragged = 27;
// The notices a tap's callback gets when the platform has disabled the tap.
inline constexpr std::uint32_t kTapDisabledByTimeout = 0xFFFFFFFE;
inline constexpr std::uint32_t kTapDisabledByUserInput = 0xFFFFFFFF;

// The bit of an event type in an event mask (CGEventMaskBit); none for a notice.
constexpr std::uint64_t eventMaskBit(std::uint32_t type) { return type < 64 ? std::uint64_t{1} << type : 0; }

// CGEventTapLocation: where hardware events meet a tap first.
inline constexpr std::uint32_t kHIDEventTap = 0;
inline constexpr std::uint32_t kSessionEventTap = 1;
inline constexpr std::uint32_t kAnnotatedSessionEventTap = 2;
// CGEventTapPlacement.
inline constexpr std::uint32_t kHeadInsertEventTap = 0;
inline constexpr std::uint32_t kTailAppendEventTap = 1;
// CGEventTapOptions.
inline constexpr std::uint32_t kDefaultTapOption = 0;
inline constexpr std::uint32_t kListenOnlyTapOption = 1;

// NSEventModifierFlags.
inline constexpr std::uint64_t kCapsLockFlag = 0x10000;
inline constexpr std::uint64_t kShiftFlag = 0x20000;
inline constexpr std::uint64_t kControlFlag = 0x40000;
inline constexpr std::uint64_t kOptionFlag = 0x80000;
inline constexpr std::uint64_t kCommandFlag = 0x100000;
inline constexpr std::uint64_t kNumericPadFlag = 0x200000;
inline constexpr std::uint64_t kFunctionKeyFlag = 0x800000;

}  // namespace platform

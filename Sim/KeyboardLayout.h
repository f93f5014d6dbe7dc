// The ANSI (US) keyboard: which key, with or without Shift, types a character, and what a key
// types. The virtual key codes are the platform's (kVK_ANSI_*).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Sim/SimEvents.h"

namespace sim {

struct KeyPosition {
    std::uint16_t keyCode = 0;
    bool needsShift = false;
};

// The key of the ANSI layout that types this ASCII character; absent for any other.
std::optional<KeyPosition> ansiKeyFor(char character);

// What the key types on the ANSI layout with Shift held or not; absent for keys that type no
// character (Return, Tab, codes the layout does not have).
std::optional<char> ansiCharacterFor(std::uint16_t keyCode, bool shift);

// The space bar: an input method commits its candidate with it.
inline constexpr std::uint16_t kSpaceKeyCode = 49;

// The key event that types one character (one code point, UTF-8) with these modifiers held: a
// character of the ANSI layout is its key (Shift added when it needs it); any other character
// is what an input method commits with the space bar. Absent for an empty text or more than
// one character.
std::optional<KeyStroke> strokeForCharacter(std::string_view character, std::uint64_t heldModifiers);

// The key event of a virtual key code with these modifiers held; its characters are the
// layout's, or none.
KeyStroke strokeForKeyCode(std::uint16_t keyCode, std::uint64_t modifiers);

}  // namespace sim

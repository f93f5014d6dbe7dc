#include "Sim/KeyboardLayout.h"

#include <unicode/utf8.h>

#include <array>

namespace sim {

namespace {

struct Key {
    std::uint16_t keyCode;
    char plain;
    char shifted;
};

// kVK_ANSI_* codes with what they type.
constexpr std::array kAnsiKeys{
    Key{0, 'a', 'A'},  Key{1, 's', 'S'},   Key{2, 'd', 'D'},  Key{3, 'f', 'F'},  Key{4, 'h', 'H'},   Key{5, 'g', 'G'},
    Key{6, 'z', 'Z'},  Key{7, 'x', 'X'},   Key{8, 'c', 'C'},  Key{9, 'v', 'V'},  Key{11, 'b', 'B'},  Key{12, 'q', 'Q'},
    Key{13, 'w', 'W'}, Key{14, 'e', 'E'},  Key{15, 'r', 'R'}, Key{16, 'y', 'Y'}, Key{17, 't', 'T'},  Key{18, '1', '!'},
    Key{19, '2', '@'}, Key{20, '3', '#'},  Key{21, '4', '$'}, Key{22, '6', '^'}, Key{23, '5', '%'},  Key{24, '=', '+'},
    Key{25, '9', '('}, Key{26, '7', '&'},  Key{27, '-', '_'}, Key{28, '8', '*'}, Key{29, '0', ')'},  Key{30, ']', '}'},
    Key{31, 'o', 'O'}, Key{32, 'u', 'U'},  Key{33, '[', '{'}, Key{34, 'i', 'I'}, Key{35, 'p', 'P'},  Key{37, 'l', 'L'},
    Key{38, 'j', 'J'}, Key{39, '\'', '"'}, Key{40, 'k', 'K'}, Key{41, ';', ':'}, Key{42, '\\', '|'}, Key{43, ',', '<'},
    Key{44, '/', '?'}, Key{45, 'n', 'N'},  Key{46, 'm', 'M'}, Key{47, '.', '>'}, Key{49, ' ', ' '},  Key{50, '`', '~'},
};

}  // namespace

std::optional<KeyPosition> ansiKeyFor(char character) {
    for (const Key& key : kAnsiKeys) {
        // The plain column is tested first, so the space, which is the same in both, never asks
        // for Shift.
        if (key.plain == character) return KeyPosition{key.keyCode, false};
        if (key.shifted == character) return KeyPosition{key.keyCode, true};
    }
    return std::nullopt;
}

std::optional<char> ansiCharacterFor(std::uint16_t keyCode, bool shift) {
    for (const Key& key : kAnsiKeys) {
        if (key.keyCode == keyCode) return shift ? key.shifted : key.plain;
    }
    return std::nullopt;
}

KeyStroke strokeForKeyCode(std::uint16_t keyCode, std::uint64_t modifiers) {
    KeyStroke stroke;
    stroke.keyCode = keyCode;
    stroke.modifierFlags = modifiers;
    // charactersIgnoringModifiers still applies Shift, as the platform's does.
    if (auto typed = ansiCharacterFor(keyCode, (modifiers & platform::kShiftFlag) != 0)) {
        stroke.charactersIgnoringModifiers = std::string(1, *typed);
        stroke.characters = stroke.charactersIgnoringModifiers;
    }
    return stroke;
}

std::optional<KeyStroke> strokeForCharacter(std::string_view character, std::uint64_t heldModifiers) {
    if (character.empty()) return std::nullopt;
    std::int32_t offset = 0;
    UChar32 codePoint = 0;
    U8_NEXT(character.data(), offset, static_cast<std::int32_t>(character.size()), codePoint);
    if (codePoint < 0 || static_cast<std::size_t>(offset) != character.size()) return std::nullopt;
    if (codePoint < 0x80) {
        auto position = ansiKeyFor(static_cast<char>(codePoint));
        if (!position) return std::nullopt;
        return strokeForKeyCode(position->keyCode, heldModifiers | (position->needsShift ? platform::kShiftFlag : 0));
    }
    KeyStroke stroke;
    stroke.keyCode = kSpaceKeyCode;
    stroke.modifierFlags = heldModifiers;
    stroke.characters = std::string(character);
    stroke.charactersIgnoringModifiers = stroke.characters;
    return stroke;
}

}  // namespace sim

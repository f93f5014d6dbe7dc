#include "Linux/XKeyCodes.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace linuxdesktop {

namespace {
// X key code (evdev code + 8) and the virtual key code at the same position.
constexpr std::pair<unsigned, std::uint16_t> kKeyPositions[] = {
    {9, 0x35},    // Escape
    {10, 0x12},   // 1
    {11, 0x13},   // 2
    {12, 0x14},   // 3
    {13, 0x15},   // 4
    {14, 0x17},   // 5
    {15, 0x16},   // 6
    {16, 0x1A},   // 7
    {17, 0x1C},   // 8
    {18, 0x19},   // 9
    {19, 0x1D},   // 0
    {20, 0x1B},   // minus
    {21, 0x18},   // equal
    {22, 0x33},   // BackSpace: kVK_Delete
    {23, 0x30},   // Tab
    {24, 0x0C},   // q
    {25, 0x0D},   // w
    {26, 0x0E},   // e
    {27, 0x0F},   // r
    {28, 0x11},   // t
    {29, 0x10},   // y
    {30, 0x20},   // u
    {31, 0x22},   // i
    {32, 0x1F},   // o
    {33, 0x23},   // p
    {34, 0x21},   // bracketleft
    {35, 0x1E},   // bracketright
    {36, 0x24},   // Return
    {37, 0x37},   // Control_L: the shortcut modifier, Command's place
    {38, 0x00},   // a
    {39, 0x01},   // s
    {40, 0x02},   // d
    {41, 0x03},   // f
    {42, 0x05},   // g
    {43, 0x04},   // h
    {44, 0x26},   // j
    {45, 0x28},   // k
    {46, 0x25},   // l
    {47, 0x29},   // semicolon
    {48, 0x27},   // apostrophe
    {49, 0x32},   // grave
    {50, 0x38},   // Shift_L
    {51, 0x2A},   // backslash
    {52, 0x06},   // z
    {53, 0x07},   // x
    {54, 0x08},   // c
    {55, 0x09},   // v
    {56, 0x0B},   // b
    {57, 0x2D},   // n
    {58, 0x2E},   // m
    {59, 0x2B},   // comma
    {60, 0x2F},   // period
    {61, 0x2C},   // slash
    {62, 0x3C},   // Shift_R
    {63, 0x43},   // KP_Multiply
    {64, 0x3A},   // Alt_L: Option
    {65, 0x31},   // space
    {66, 0x39},   // Caps_Lock
    {67, 0x7A},   // F1
    {68, 0x78},   // F2
    {69, 0x63},   // F3
    {70, 0x76},   // F4
    {71, 0x60},   // F5
    {72, 0x61},   // F6
    {73, 0x62},   // F7
    {74, 0x64},   // F8
    {75, 0x65},   // F9
    {76, 0x6D},   // F10
    {77, 0x47},   // Num_Lock: kVK_ANSI_KeypadClear, at its place
    {79, 0x59},   // KP_7
    {80, 0x5B},   // KP_8
    {81, 0x5C},   // KP_9
    {82, 0x4E},   // KP_Subtract
    {83, 0x56},   // KP_4
    {84, 0x57},   // KP_5
    {85, 0x58},   // KP_6
    {86, 0x45},   // KP_Add
    {87, 0x53},   // KP_1
    {88, 0x54},   // KP_2
    {89, 0x55},   // KP_3
    {90, 0x52},   // KP_0
    {91, 0x41},   // KP_Decimal
    {94, 0x0A},   // less (the ISO key beside left Shift): kVK_ISO_Section
    {95, 0x67},   // F11
    {96, 0x6F},   // F12
    {104, 0x4C},  // KP_Enter
    {105, 0x36},  // Control_R: right Command's place
    {106, 0x4B},  // KP_Divide
    {108, 0x3D},  // Alt_R / ISO_Level3_Shift: right Option
    {110, 0x73},  // Home
    {111, 0x7E},  // Up
    {112, 0x74},  // Prior
    {113, 0x7B},  // Left
    {114, 0x7C},  // Right
    {115, 0x77},  // End
    {116, 0x7D},  // Down
    {117, 0x79},  // Next
    {118, 0x72},  // Insert: kVK_Help, at its place
    {119, 0x75},  // Delete: kVK_ForwardDelete
    {125, 0x51},  // KP_Equal
    {133, 0x3F},  // Super_L: Fn's flag by default, so kVK_Function
};

void appendUtf8(std::string& text, unsigned long codePoint) {
    if (codePoint < 0x80) {
        text += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        text += static_cast<char>(0xC0 | (codePoint >> 6));
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        text += static_cast<char>(0xE0 | (codePoint >> 12));
        text += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (codePoint >> 18));
        text += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}
}  // namespace

std::uint16_t virtualKeyCodeOfX(unsigned xKeyCode) {
    for (const auto& [x, virtualKey] : kKeyPositions) {
        if (x == xKeyCode) return virtualKey;
    }
    return static_cast<std::uint16_t>(unmappedKeyCodeBase + (xKeyCode & 0xFF));
}

std::optional<unsigned> xKeyCodeOfVirtual(std::uint16_t virtualKeyCode) {
    for (const auto& [x, virtualKey] : kKeyPositions) {
        if (virtualKey == virtualKeyCode) return x;
    }
    return std::nullopt;
}

std::uint64_t modifierFlagsOfX(unsigned xState, unsigned functionModifierMask) {
    std::uint64_t flags = 0;
    if ((xState & functionModifierMask) != 0) flags |= platform::kFunctionKeyFlag;
    // The modifier that stands for Fn means nothing else.
    const unsigned state = xState & ~functionModifierMask;
    if ((state & kXShiftMask) != 0) flags |= platform::kShiftFlag;
    if ((state & kXLockMask) != 0) flags |= platform::kCapsLockFlag;
    if ((state & kXControlMask) != 0) flags |= platform::kCommandFlag;
    if ((state & kXMod1Mask) != 0) flags |= platform::kOptionFlag;
    return flags;
}

std::optional<unsigned> xModifierMaskNamed(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static constexpr std::array<std::pair<std::string_view, unsigned>, 10> kNames{{
        {"shift", kXShiftMask},
        {"lock", kXLockMask},
        {"control", kXControlMask},
        {"mod1", kXMod1Mask},
        {"alt", kXMod1Mask},
        {"mod2", kXMod2Mask},
        {"mod3", kXMod3Mask},
        {"mod4", kXMod4Mask},
        {"super", kXMod4Mask},
        {"mod5", kXMod5Mask},
    }};
    for (const auto& [known, mask] : kNames) {
        if (known == name) return mask;
    }
    return std::nullopt;
}

std::string textOfKeysym(unsigned long keysym) {
    std::string text;
    if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) {
        appendUtf8(text, keysym);
    } else if (keysym >= 0x1000100 && keysym <= 0x110FFFF) {
        appendUtf8(text, keysym - 0x1000000);
    }
    return text;
}

std::vector<unsigned> heldModifierStates(const HeldKey& key, unsigned functionModifierMask) {
    std::vector<unsigned> states;
    for (unsigned state = 0; state <= kXAllModifiers; ++state) {
        if (key.holds(key.keyCode, modifierFlagsOfX(state, functionModifierMask))) states.push_back(state);
    }
    return states;
}

}  // namespace linuxdesktop

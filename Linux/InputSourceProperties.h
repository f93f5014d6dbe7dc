// The contract's input-source properties of one method of a Linux input method framework, from
// what the framework says of it: one table for IBus's engines and fcitx5's methods. Any thread.
#pragma once

#include <optional>
#include <string_view>

#include "Platform/Value.h"

namespace linuxdesktop {

inline constexpr std::string_view kInputSourceIDProperty = "TISPropertyInputSourceID";

struct InputMethodFacts {
    std::string_view identifier;  // "libpinyin", "pinyin", "xkb:us::eng", "keyboard-us"
    std::string_view name;        // the framework's name for people; empty when it has none
    std::string_view language;    // "zh_CN", "en"; empty when unknown
    bool isKeyboardLayout = false;
    bool isEnabled = false;
};

// Absent for a property name the contract does not know.
std::optional<platform::Value> inputMethodProperty(const InputMethodFacts& facts, std::string_view propertyName);

}  // namespace linuxdesktop

// Location lists as the companion keeps them, for the benchmarks that read and write the
// settings file: assigned records of fifty applications, distinct per index.
#pragma once

#include <cstdint>
#include <string>

#include "Platform/Value.h"

namespace bench_support {

inline platform::Array companionLocationList(std::int64_t records) {
    using platform::Dictionary;
    platform::Array list;
    list.reserve(static_cast<std::size_t>(records));
    for (std::int64_t i = 0; i < records; ++i) {
        const std::string n = std::to_string(i);
        const char* inputSource = i % 2 ? "com.apple.keylayout.ABC" : "com.apple.inputmethod.SCIM.ITABC";
        list.emplace_back(Dictionary{{"AXDescription", "field " + n},
                                     {"AXHelp", ""},
                                     {"AXIdentifier", "IDENTIFIER_" + n},
                                     {"AXPlaceholderValue", ""},
                                     {"AXRole", "AXTextField"},
                                     {"AXRoleDescription", "text field"},
                                     {"AXSubrole", ""},
                                     {"AXTitle", "title " + n},
                                     {"BundleIdentifier", "com.example.app" + std::to_string(i % 50)},
                                     {"InputID", inputSource},
                                     {"Name", "App " + n}});
    }
    return list;
}

}  // namespace bench_support

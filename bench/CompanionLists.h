// Location lists as the companion keeps them, for the benchmarks that read and write the
// settings file: assigned records of fifty applications, distinct per index; and the
// companion's way of writing the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/Value.h"

namespace bench_support {

// Another process replaces the file as the companion does: a new file renamed over the old one.
inline void replaceFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::path temporary = path;
    temporary += ".other";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::filesystem::rename(temporary, path);
}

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

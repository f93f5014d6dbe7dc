// Small helpers for tests that read and write files and run tables of named cases.
#pragma once

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

namespace testing_support {

inline std::filesystem::path fixturePath(std::string_view name) {
    return std::filesystem::path(VANEKEY_TEST_DATA_DIR) / "prefs" / name;
}

inline std::string readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

inline void writeBytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Parameterised cases print as their names in failure messages. A test brings it in with
// `using testing_support::PrintTo;` in its own namespace, where argument-dependent lookup
// finds it for the case types declared there.
template <class Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

}  // namespace testing_support

// Small helpers for tests that read and write files, in scratch folders of their own, and run
// tables of named cases.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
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

// A fresh folder of the test's own, made under `base` with a name that begins with `prefix`,
// and removed with everything in it when the object goes. A test cannot go on without its
// folder (it would write somewhere else), so failing to make one ends the run with the reason.
class ScratchFolder {
public:
    explicit ScratchFolder(std::string_view prefix = "vanekey-test",
                           const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
        std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror(("cannot make a scratch folder like " + pattern).c_str());
            std::abort();
        }
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Parameterised cases print as their names in failure messages. A test brings it in with
// `using testing_support::PrintTo;` in its own namespace, where argument-dependent lookup
// finds it for the case types declared there.
template <class Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

}  // namespace testing_support

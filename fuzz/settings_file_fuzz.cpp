// Fuzz target: the shared settings file's bytes, under a click check and an Fn-click capture.
// A broken property aborts, so that libFuzzer keeps the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz/SettingsFileCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto failure = fuzzing::checkSettingsFile(bytes)) {
        std::fprintf(stderr, "settings file: %s\n", failure->c_str());
        std::abort();
    }
    return 0;
}

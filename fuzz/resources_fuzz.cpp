// Fuzz target: the agent's bundle information, strings tables and resource bundle, under the
// resource lookups and the launch version gate. A broken property aborts, so that libFuzzer
// keeps the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz/ResourcesCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto failure = fuzzing::checkResources(input)) {
        std::fprintf(stderr, "resources: %s\n", failure->c_str());
        std::abort();
    }
    return 0;
}

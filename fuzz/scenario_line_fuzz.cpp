// Fuzz target: scenario text, line by line, through the scenario parser. A broken property
// aborts, so that libFuzzer keeps the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz/ScenarioLineCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto failure = fuzzing::checkScenarioText(text)) {
        std::fprintf(stderr, "scenario line: %s\n", failure->c_str());
        std::abort();
    }
    return 0;
}

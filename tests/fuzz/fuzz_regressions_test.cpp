// The inputs with which the fuzz targets found faults, replayed through the targets' own checks:
// each must now pass every property its target asks for.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/ResourcesCheck.h"
#include "fuzz/ScenarioLineCheck.h"
#include "fuzz/SettingsFileCheck.h"
#include "support/TestFiles.h"

namespace {

namespace fs = std::filesystem;

struct Target {
    const char* name;
    std::function<std::optional<std::string>(std::string_view)> check;
};

std::vector<fs::path> regressionsOf(std::string_view target) {
    std::vector<fs::path> inputs;
    const fs::path folder = fs::path(VANEKEY_TEST_DATA_DIR) / "fuzz-regressions" / std::string(target);
    if (!fs::is_directory(folder)) return inputs;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    }
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

TEST(FuzzRegressions, EveryInputThatFoundAFaultPassesItsTargetsChecks) {
    const Target targets[] = {
        {"settings_file_fuzz", fuzzing::checkSettingsFile},
        {"resources_fuzz", fuzzing::checkResources},
        {"scenario_line_fuzz", fuzzing::checkScenarioText},
    };
    std::size_t replayed = 0;
    for (const auto& target : targets) {
        for (const fs::path& input : regressionsOf(target.name)) {
            EXPECT_EQ(target.check(testing_support::readBytes(input)), std::nullopt) << input.filename();
            ++replayed;
        }
    }
    // A folder moved or misnamed would otherwise replay nothing and pass.
    EXPECT_GT(replayed, 0u);
}

}  // namespace

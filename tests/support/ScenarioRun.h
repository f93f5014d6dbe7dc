// Runs scenario text on a fresh desktop around the built agent, keeping what it printed.
#pragma once

#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "Scenario/Scenario.h"
#include "support/AgentHarness.h"

namespace testing_support {

struct ScenarioOutcome {
    int status = 0;
    std::string transcript;
    std::string errors;
};

// Runs what `run` does with a runner on a fresh desktop; standard error is kept as the errors.
template <typename Run>
ScenarioOutcome runWithRunner(Run&& run) {
    sim::Desktop desktop(agentDesktopOptions());
    std::ostringstream transcript;
    std::ostringstream errors;
    auto* saved = std::cerr.rdbuf(errors.rdbuf());
    int status = 0;
    {
        sim::ScenarioRunner runner(
            desktop, [] { return std::make_shared<AppDelegate>(); }, transcript);
        status = run(runner);
    }
    std::cerr.rdbuf(saved);
    return {status, transcript.str(), errors.str()};
}

inline ScenarioOutcome runScenario(std::string_view text) {
    return runWithRunner([text](sim::ScenarioRunner& runner) { return runner.runText(text, "test.scenario"); });
}

}  // namespace testing_support

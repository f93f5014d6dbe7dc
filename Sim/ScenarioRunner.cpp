// Running scenario commands: the transcript, the checks and their failures, and a whole file.
#include <iostream>
#include <sstream>

#include "Sim/ScenarioCommands.h"

namespace sim {

// The desktop and the transcript are held by reference and must outlive the runner. The listener
// writes an effect when it is reported, so effects appear in the transcript between the lines of
// the commands that led to them.
ScenarioRunner::ScenarioRunner(Desktop& desktop, platform::DelegateFactory makeDelegate, std::ostream& transcript)
    : desktop_(desktop), makeDelegate_(std::move(makeDelegate)), transcript_(transcript) {
    desktop_.effects().setListener([this](const Effect& effect) { transcript_ << formatEffect(effect) << '\n'; });
}

// The listener captured this runner; left in place, it would write through a dead object at the
// next effect.
ScenarioRunner::~ScenarioRunner() { desktop_.effects().setListener(nullptr); }

void ScenarioRunner::launchAgent() {
    note("agent launches");
    desktop_.launchAgent(makeDelegate_);
}

// Made at the first request and kept, so later commands work with the same object.
CompanionSettings& ScenarioRunner::companionSettings() {
    // Another process's view of the suite: its own reads and writes, straight to the file.
    if (!companionSettings_) {
        companionSettings_ = std::make_unique<CompanionSettings>(suiteFilePath(desktop_.home(), kCompanionSuite));
    }
    return *companionSettings_;
}

void ScenarioRunner::note(std::string_view text) { transcript_ << formatTime(desktop_.now()) << " · " << text << '\n'; }

// Silent when the condition holds, unlike expectThat, so preconditions leave a line in the
// transcript only when they fail.
void ScenarioRunner::require(bool holds, std::string_view what, std::string_view actual) {
    if (!holds) expectThat(false, what, actual);
}

void ScenarioRunner::expectThat(bool holds, std::string_view what, std::string_view actual) {
    if (holds) {
        transcript_ << formatTime(desktop_.now()) << " ✓ " << what << '\n';
        return;
    }
    // A failure is counted and reported but doesn't stop the run; the remaining commands still
    // execute.
    ++failures_;
    transcript_ << formatTime(desktop_.now()) << " ✗ expected " << what << ", got " << actual << '\n';
    std::cerr << location_ << ": expected " << what << ", got " << actual << '\n';
}

void ScenarioRunner::execute(const ScenarioCommand& command, std::size_t line, std::string_view sourceName,
                             std::string_view text) {
    location_ = std::string(sourceName) + ":" + std::to_string(line);
    transcript_ << formatTime(desktop_.now()) << " > " << scenario::trim(text) << '\n';
    command(*this);
    // Whatever the command set off at this moment (events, notifications) is delivered now.
    desktop_.runDue();
}

int ScenarioRunner::runText(std::string_view text, std::string_view sourceName) {
    struct Line {
        std::size_t number;
        std::string text;
        ScenarioCommand command;
    };
    std::vector<Line> lines;
    std::size_t number = 0;
    bool wrong = false;
    std::istringstream input{std::string(text)};
    for (std::string raw; std::getline(input, raw);) {
        ++number;
        auto parsed = parseScenarioLine(raw);
        if (parsed.error) {
            std::cerr << sourceName << ":" << number << ": " << *parsed.error << '\n';
            wrong = true;
            continue;
        }
        if (parsed.command) lines.push_back(Line{number, raw, std::move(parsed.command)});
    }
    if (wrong) return 2;
    for (const auto& line : lines) execute(line.command, line.number, sourceName, line.text);
    if (failures_ > 0) {
        std::cerr << sourceName << ": " << failures_ << " expectation(s) failed\n";
        return 1;
    }
    return 0;
}

}  // namespace sim

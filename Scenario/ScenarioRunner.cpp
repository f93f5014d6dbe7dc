// Running scenario commands: the transcript, the checks and their failures, and a whole file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>
#include <utility>

#include "Scenario/ScenarioCommands.h"
#include "Sim/SimAccessibility.h"
#include "Sim/SimBundles.h"
#include "Sim/SimSystem.h"

namespace sim {

ScenarioRunner::ScenarioRunner(Desktop& desktop, platform::DelegateFactory makeDelegate, std::ostream& transcript)
    : desktop_(desktop), makeDelegate_(std::move(makeDelegate)), transcript_(transcript) {
    desktop_.effects().setListener([this](const Effect& effect) { transcript_ << formatEffect(effect) << '\n'; });
}

ScenarioRunner::~ScenarioRunner() { desktop_.effects().setListener(nullptr); }

void ScenarioRunner::launchAgent(std::function<void()> whileLaunching) {
    if (desktop_.isAgentRunning()) {
        // A scenario stops here (exit 2); the console says so and goes on.
        refused_ = true;
        transcript_ << formatTime(desktop_.now()) << " ✗ agent launch refused: the agent is running already\n";
        std::cerr << location_ << ": agent launch refused: the agent is running already; it can be launched again "
                  << "once it has ended\n";
        return;
    }
    note(desktop_.hasAgentTerminated() ? "agent launches again, as a new process" : "agent launches");
    desktop_.launchAgent(makeDelegate_, std::move(whileLaunching));
}

std::size_t ScenarioRunner::accessibilityCallsSinceLastAsked() {
    std::size_t now = desktop_.accessibility().callCount();
    std::size_t since = now - accessibilityCallMark_;
    accessibilityCallMark_ = now;
    return since;
}

std::vector<std::string> ScenarioRunner::filesTriedSinceLastAsked() {
    const auto& all = desktop_.system().readAttempts();
    std::vector<std::string> since(all.begin() + static_cast<std::ptrdiff_t>(std::min(filesTriedMark_, all.size())),
                                   all.end());
    filesTriedMark_ = all.size();
    return since;
}

std::string ScenarioRunner::expand(std::string_view text) const {
    constexpr std::string_view kAgentBundle = "$AGENT_BUNDLE";
    std::string out;
    for (auto at = text.find(kAgentBundle); at != std::string_view::npos; at = text.find(kAgentBundle)) {
        out.append(text.substr(0, at));
        out.append(desktop_.bundles().main().bundlePath());
        text.remove_prefix(at + kAgentBundle.size());
    }
    out.append(text);
    return out;
}

companion::CompanionSettings& ScenarioRunner::companionSettings() {
    // Another process's view of the suite: its own reads and writes, straight to the file.
    if (!companionSettings_) {
        companionSettings_ =
            std::make_unique<companion::CompanionSettings>(store::suiteFilePath(desktop_.home(), companion::suiteName));
    }
    return *companionSettings_;
}

void ScenarioRunner::note(std::string_view text) { transcript_ << formatTime(desktop_.now()) << " · " << text << '\n'; }

void ScenarioRunner::require(bool holds, std::string_view what, std::string_view actual) {
    if (!holds) expectThat(false, what, actual);
}

void ScenarioRunner::expectThat(bool holds, std::string_view what, std::string_view actual) {
    if (holds) {
        transcript_ << formatTime(desktop_.now()) << " ✓ " << what << '\n';
        return;
    }
    ++failures_;
    transcript_ << formatTime(desktop_.now()) << " ✗ expected " << what << ", got " << actual << '\n';
    std::cerr << location_ << ": expected " << what << ", got " << actual << '\n';
}

int ScenarioRunner::execute(const ScenarioCommand& command, std::size_t line, std::string_view sourceName,
                            std::string_view text) {
    location_ = std::string(sourceName) + ":" + std::to_string(line);
    transcript_ << formatTime(desktop_.now()) << " > " << scenario::trim(text) << '\n';
    command(*this);
    // Whatever the command set off at this moment (events, notifications) is delivered now.
    desktop_.runDue();
    return std::exchange(refused_, false) ? 2 : 0;
}

std::optional<std::string> readScenarioFile(const std::string& file, std::string& error) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read " + file + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    char chunk[65536];
    for (;;) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = "cannot read " + file + ": " + std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
        if (text.size() > kMaxScenarioFileBytes) {
            error = file + " is larger than " + std::to_string(kMaxScenarioFileBytes / (std::size_t{1024} * 1024)) +
                    " MB; a scenario is not that long";
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

int ScenarioRunner::runText(std::string_view text, std::string_view sourceName) {
    // Editors on some systems start a UTF-8 file with a byte-order mark; it is not part of the
    // first command.
    if (text.starts_with(scenario::kByteOrderMark)) text.remove_prefix(scenario::kByteOrderMark.size());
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
    for (const auto& line : lines) {
        if (execute(line.command, line.number, sourceName, line.text) == 2) return 2;
    }
    if (failures_ > 0) {
        std::cerr << sourceName << ": " << failures_ << " expectation(s) failed\n";
        return 1;
    }
    return 0;
}

}  // namespace sim

#include "Sim/SimSystem.h"

#include "Sim/Desktop.h"
#include "Sim/SimWorkspace.h"

namespace sim {

SimSystem::SimSystem(Desktop& desktop) : desktop_(desktop), userDatabaseHome_(desktop.home().string()) {
    // Copied once, like the user database's home: changing either later leaves the other, and
    // homeDirectory(), as they were.
    environment_["HOME"] = desktop.home().string();
}

std::optional<std::string> SimSystem::environmentVariable(std::string_view name) {
    auto it = environment_.find(name);
    if (it == environment_.end()) return std::nullopt;
    return it->second;
}

std::string SimSystem::homeDirectory() { return desktop_.home().string(); }

std::optional<std::string> SimSystem::userDatabaseHomeDirectory() { return userDatabaseHome_; }

bool SimSystem::canOpenForReading(std::string_view path) {
    readAttempts_.emplace_back(path);
    // Paths are compared as exact text, with no normalizing; refused attempts are logged above
    // too.
    return readable_.contains(path);
}

void SimSystem::sleepFor(platform::Duration duration) { desktop_.scheduler().sleepForTimeAlone(duration); }

// Gives 0 while the workspace has no agent pid.
platform::ProcessId SimSystem::processIdentifier() { return desktop_.workspace().agentPid().value_or(0); }

void SimSystem::writeStandardOutputLine(std::string_view line) {
    desktop_.record(EffectKind::standardOutput, std::string(line));
}

void SimSystem::writeSystemLogLine(std::string_view line) { desktop_.record(EffectKind::systemLog, std::string(line)); }

void SimSystem::setEnvironmentVariable(std::string name, std::optional<std::string> value) {
    // An empty string stays set as a value; only nullopt removes the variable.
    if (value) {
        environment_[std::move(name)] = std::move(*value);
    } else {
        environment_.erase(name);
    }
}

void SimSystem::setReadable(std::string path, bool readable) {
    if (readable) {
        readable_.insert(std::move(path));
    } else {
        readable_.erase(path);
    }
}

}  // namespace sim

// Pieces the scenario language's command files share. Internal to Sim/Scenario*.cpp.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Sim/Desktop.h"
#include "Sim/Scenario.h"

namespace sim::scenario {

std::string inQuotes(std::string_view text);

// Moves time on until the condition holds or the span is over; true when it held.
bool waitFor(Desktop& desktop, platform::Duration within, const std::function<bool()>& condition);

// The value of a --within option (none: no wait); a wrong duration is a parse error.
platform::Duration withinSpan(const std::optional<std::string>& option);

// The commands for input sources, the focused element and location rules.
void addLocationCommands(CLI::App& parser, CLI::App* companion, CLI::App* expect, ScenarioCommand& result);

// The commands for what the permission checks read and what the settings operations do.
void addPermissionCommands(CLI::App& parser, CLI::App* expect, ScenarioCommand& result);

// The commands for keys and typing, the keyboard taps and the companion's keyboard settings.
void addKeyboardCommands(CLI::App& parser, CLI::App* companion, CLI::App* expect, ScenarioCommand& result);

// The commands that keep an agent queue busy and make blocking platform answers slow.
void addQueueCommands(CLI::App& parser, ScenarioCommand& result);

// The commands for the agent's windows, the screen and the appearance.
void addWindowCommands(CLI::App& parser, CLI::App* expect, ScenarioCommand& result);

}  // namespace sim::scenario

// Pieces the scenario language's command files share. Internal to Scenario/.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Scenario/Scenario.h"
#include "Sim/Desktop.h"

namespace sim::scenario {

inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string inQuotes(std::string_view text);
std::string_view trim(std::string_view text);

// Moves time on until the condition holds or the span is over; true when it held.
bool waitFor(Desktop& desktop, platform::Duration within, const std::function<bool()>& condition);

// The largest numbers a scenario takes: far beyond what one needs, well before a wrap, an
// overflow or a run that does not end.
inline constexpr std::uint64_t kMaxCount = 1'000'000;  // --count, COUNT, POSITION
inline constexpr std::uint64_t kMaxRepeats = 10'000;   // key press --repeats
inline constexpr double kMaxPoints = 100'000;          // sizes and heights in points

// A duration argument or option ("0.5s", "100ms", "2m", a bare number of seconds, up to
// kMaxDuration), read when the line is parsed; a wrong one is a parse error naming it.
CLI::Option* addDuration(CLI::App* command, const std::string& name, std::optional<platform::Duration>& target,
                         const std::string& description);
// The same for the usual "--within DURATION" of a check.
CLI::Option* addWithin(CLI::App* command, std::optional<platform::Duration>& target);

// Validators that read the text themselves, so that nothing wraps, clamps or turns infinite
// in the conversion after them.
CLI::Validator wholeNumber(std::uint64_t minimum, std::uint64_t maximum);  // digits only
CLI::Validator integer64();                                                // any signed 64-bit integer
CLI::Validator integerIn(std::int64_t minimum, std::int64_t maximum);
CLI::Validator finiteReal();  // a finite real number
CLI::Validator realIn(double minimum, double maximum);
// The same checks on a text already split off (e.g. the X of NAME=X); absent when it is wrong.
std::optional<double> parseFiniteReal(std::string_view text);

// "--count N": exactly this many times.
CLI::Option* addCount(CLI::App* command, std::optional<std::size_t>& target);

// The commands of each area. The checks of every area go under "expect", added last.
// Applications and the agent; time; the agent's process and output.
void addDesktopCommands(CLI::App& parser, ScenarioCommand& result);
void addTimeCommands(CLI::App& parser, ScenarioCommand& result);
void addDesktopChecks(CLI::App* expect, ScenarioCommand& result);
// The companion's part: its editions, notifications and settings, and the administrator.
void addCompanionCommands(CLI::App& parser, CLI::App* companion, ScenarioCommand& result);
void addCompanionChecks(CLI::App* expect, ScenarioCommand& result);
// Input sources, the focused element and location rules.
void addLocationCommands(CLI::App& parser, CLI::App* companion, ScenarioCommand& result);
void addLocationChecks(CLI::App* expect, ScenarioCommand& result);
// What the permission checks read and what the settings operations do.
void addPermissionCommands(CLI::App& parser, ScenarioCommand& result);
void addPermissionChecks(CLI::App* expect, ScenarioCommand& result);
// Clicks, keys and typing, the keyboard taps and the companion's keyboard settings.
void addKeyboardCommands(CLI::App& parser, CLI::App* companion, ScenarioCommand& result);
void addKeyboardChecks(CLI::App* expect, ScenarioCommand& result);
// The agent's windows, the screen and the appearance.
void addWindowCommands(CLI::App& parser, ScenarioCommand& result);
void addWindowChecks(CLI::App* expect, ScenarioCommand& result);
// Keeping a queue busy and making blocking platform answers slow.
void addQueueCommands(CLI::App& parser, ScenarioCommand& result);

// One line of synopsis for each form of a command ("companion set KEY (--string TEXT | ...)"),
// written from the command's CLI11 definition.
std::vector<std::string> synopsisLines(const CLI::App& command);

}  // namespace sim::scenario

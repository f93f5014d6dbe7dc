// The scenario language: commands that set up the simulated desktop, act as the hardware and
// the companion app, move time on and check what the agent did. Scenario files and the live
// console share it. Driven from the desktop's thread.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Companion/CompanionSettings.h"
#include "Platform/Application.h"
#include "Scenario/ScenarioTimeline.h"
#include "Sim/Desktop.h"
#include "Store/PreferencesFile.h"

namespace sim {

class ScenarioRunner;
using ScenarioCommand = std::function<void(ScenarioRunner&)>;

// A line that could not be parsed: what was expected, for the message "file:line: ...".
struct ScenarioError {
    std::size_t line = 0;
    std::string message;
};

// Parses one line; a blank line or a comment gives an empty command.
struct ParsedLine {
    ScenarioCommand command;  // empty for blank lines and comments
    std::optional<std::string> error;
};
// `alsoCommands`: the words a line may also start with where it is read (the console's help,
// status, quit), named among the commands when the first word is none.
ParsedLine parseScenarioLine(std::string_view line, std::span<const std::string_view> alsoCommands = {});

// The text of every command and its options, for --help and the docs.
std::string scenarioLanguageHelp();
// The first words of every command ("app", "expect", ...).
std::vector<std::string> scenarioCommandNames();
// What `help COMMAND [FORM]` prints: the command's description and the synopsis of its forms;
// absent for a word that is no command.
std::optional<std::string> scenarioCommandHelp(std::string_view words);
// The words that may come next after these (a command's forms and options), for completion.
std::vector<std::string> scenarioCompletions(std::string_view before);
// Whether a word of the user's own (a bundle identifier, a text) may come next after these: the
// command has no forms left to name there.
bool scenarioTakesValueAfter(std::string_view before);
// The name nearest to a misspelt word, when one is near enough to be meant.
std::optional<std::string> nearestName(std::string_view word, const std::vector<std::string>& names);

// What the console reads next: a line, nothing within the time given, or the end of input.
struct ConsoleRead {
    enum Kind { line, timedOut, end } kind;
    std::string text;
    // When the line came in, where the source can tell (a descriptor is read beside the
    // desktop, as lines come): the transcript shows it when the line had to wait.
    std::optional<platform::Time> arrived = std::nullopt;
};

// Where the console's lines come from (a descriptor, or a line editor on a terminal). `next`
// waits at most `timeout` (negative: until something comes) so that the desktop runs between.
class ConsoleLines {
public:
    virtual ~ConsoleLines() = default;
    virtual ConsoleRead next(std::chrono::milliseconds timeout) = 0;
    // `next` also comes back (timedOut) when this descriptor is readable: work from elsewhere,
    // the session bus, that the desktop takes at once. -1: none.
    void setWakeDescriptor(int fd) { wakeFd_ = fd; }
    // Tab completion, where lines are edited: the words that may complete the line typed so far.
    // Called on the thread that calls `next`, from within it, once every line handed over
    // before has been taken: the words are those of the desktop the lines before made.
    using Completer = std::function<std::vector<std::string>(std::string_view before)>;
    virtual void setCompleter(const Completer& completer) { (void)completer; }

protected:
    int wakeFd_ = -1;
};

class ScenarioRunner {
public:
    ScenarioRunner(Desktop& desktop, platform::DelegateFactory makeDelegate, std::ostream& transcript);
    ~ScenarioRunner();

    // Parses the whole text first (nothing runs when a line is wrong), then runs it. Returns
    // the process's exit status: 0 when every expect held, 1 when one failed, 2 for a line
    // that does not parse. Messages name the source and the line.
    int runText(std::string_view text, std::string_view sourceName);
    // Reads commands as they come, running the desktop in between (real time). A line that does
    // not parse is reported and skipped; the status is then 2, else as for runText.
    int runConsole(int inputFd);
    int runConsole(ConsoleLines& lines);

    // Used by commands.
    Desktop& desktop() { return desktop_; }
    void launchAgent(std::function<void()> whileLaunching = nullptr);
    // The text of an expect with $AGENT_BUNDLE replaced by the agent bundle's path.
    std::string expand(std::string_view text) const;
    // The companion's view of the shared settings, from a process of its own.
    companion::CompanionSettings& companionSettings();
    void note(std::string_view text);
    void expectThat(bool holds, std::string_view what, std::string_view actual);
    // A precondition of a command: quiet when it holds, a failure like an expect when not.
    void require(bool holds, std::string_view what, std::string_view actual);
    std::size_t failures() const { return failures_; }
    // What only the agent's own code can do, given by the program's composition root (the
    // simulator never calls the agent): start the agent's permission watch with these kinds
    // ("accessibility", "full-disk", "screen-recording"). Unset: the command is refused.
    using PermissionWatchHandler = std::function<void(const std::vector<std::string>& kinds)>;
    void setPermissionWatchHandler(PermissionWatchHandler handler) { permissionWatchHandler_ = std::move(handler); }
    const PermissionWatchHandler& permissionWatchHandler() const { return permissionWatchHandler_; }
    // What only the agent's own state tells (its set-up mode), as lines for the console's
    // `status`. Unset: status leaves it out.
    using AgentStatusHandler = std::function<std::vector<std::string>()>;
    void setAgentStatusHandler(AgentStatusHandler handler) { agentStatusHandler_ = std::move(handler); }
    // The accessibility calls the agent made since the last time this was asked.
    std::size_t accessibilityCallsSinceLastAsked();
    // The files the agent tried to open for reading since the last time this was asked, in order.
    std::vector<std::string> filesTriedSinceLastAsked();

    std::size_t held() const { return held_; }
    // Whether long work shows how far it is: standard error is a terminal (and not the console's,
    // whose prompt shares it). `progress` draws "what: N%" there, and clears it when done.
    bool showsProgress() const;
    void progress(std::string_view what, int done, int total);
    // What the run did over time, for its picture (ScenarioTimeline.h), up to now.
    Timeline timeline() const;

private:
    // The console's own words (help, status, quit): true when the line was one; `quit` sets
    // `ended`.
    bool consoleWord(std::string_view text, bool& ended);
    void printStatus();
    bool companionRuns();
    // "N expectations held, M failed", at the end of a run; the lines refused or not understood
    // count among the failed, and are named.
    void summarise(std::size_t refusedLines = 0, std::size_t unparsedLines = 0);
    // Runs one command; 2 when it was refused (a scenario stops there), else 0.
    int execute(const ScenarioCommand& command, std::size_t line, std::string_view sourceName, std::string_view text);

    Desktop& desktop_;
    platform::DelegateFactory makeDelegate_;
    std::ostream& transcript_;
    std::unique_ptr<companion::CompanionSettings> companionSettings_;
    std::size_t failures_ = 0;
    std::size_t held_ = 0;
    AgentStatusHandler agentStatusHandler_;
    Timeline timeline_;
    bool inConsole_ = false;
    bool progressShown_ = false;
    bool launching_ = false;  // the agent's launch sequence runs
    void sampleInputSource();
    std::size_t accessibilityCallMark_ = 0;
    std::size_t filesTriedMark_ = 0;
    PermissionWatchHandler permissionWatchHandler_;
    bool refused_ = false;  // the command could not be carried out: a scenario stops with 2
    std::string location_;  // "file:line" of the command that runs
    // The console: when the command about to run came in, if it waited for the desktop.
    std::optional<platform::Time> arrivedAt_;
};

// The largest scenario file read: far beyond a hand-written scenario, so that a file that never
// ends (/dev/zero) is refused instead of read without limit.
inline constexpr std::size_t kMaxScenarioFileBytes = std::size_t{4} * 1024 * 1024;
// The text of a scenario file; absent, with the reason in `error`, when it cannot be read or is
// larger than kMaxScenarioFileBytes.
std::optional<std::string> readScenarioFile(const std::string& file, std::string& error);

// The longest duration a scenario takes: a year.
inline constexpr double kMaxDurationSeconds = 365.0 * 24 * 60 * 60;

// "0.5s", "100ms", "2m", "1h", "2d", "3": a duration from zero to kMaxDurationSeconds; absent when the
// text is not one.
std::optional<platform::Duration> parseDuration(std::string_view text);

}  // namespace sim

// The live console: scenario commands read from a descriptor as they come, with the desktop
// running in real time in between.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Companion/Protocol.h"
#include "Scenario/ScenarioCommands.h"
#include "Sim/SimEvents.h"
#include "Sim/SimInputSources.h"
#include "Sim/SimNotifications.h"
#include "Sim/SimWorkspace.h"

namespace sim {

namespace {

// A command that waited longer than this for the desktop shows when it came in.
constexpr platform::Duration kShownWait = std::chrono::milliseconds(5);

// Lines from a descriptor, read by a thread of their own as they come and stamped then, so
// that a line that waited while the desktop was busy shows when it came in. Read directly: a
// buffered stream would hold lines that poll() cannot see.
class DescriptorLines final : public ConsoleLines {
public:
    DescriptorLines(int fd, std::function<platform::Time()> clock)
        : fd_(fd),
          clock_(std::move(clock)),
          ready_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        reader_ = std::thread([this] { readLines(); });
    }
    ~DescriptorLines() override {
        signal(stop_);
        reader_.join();
        ::close(ready_);
        ::close(stop_);
    }
    DescriptorLines(const DescriptorLines&) = delete;
    DescriptorLines& operator=(const DescriptorLines&) = delete;

    ConsoleRead next(std::chrono::milliseconds timeout) override {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (!lines_.empty()) {
                    ConsoleRead read = std::move(lines_.front());
                    lines_.pop_front();
                    return read;
                }
                if (atEnd_) return {ConsoleRead::end, {}};
            }
            pollfd descriptors[] = {{ready_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            int timeoutMs = timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
            if (poll(descriptors, 2, timeoutMs) <= 0 || descriptors[0].revents == 0) return {ConsoleRead::timedOut, {}};
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(ready_, &count, sizeof count);
        }
    }

private:
    static void signal(int fd) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
    }
    void readLines() {
        std::string buffered;
        bool isEnd = false;
        while (!isEnd) {
            pollfd descriptors[] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (poll(descriptors, 2, -1) < 0) {
                if (errno == EINTR) continue;
                isEnd = true;
            } else if (descriptors[1].revents != 0) {
                return;
            } else {
                char chunk[4096];
                const ssize_t got = ::read(fd_, chunk, sizeof chunk);
                if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (got <= 0) {
                    isEnd = true;
                } else {
                    buffered.append(chunk, static_cast<std::size_t>(got));
                }
            }
            const std::optional<platform::Time> now = clock_ ? std::optional<platform::Time>(clock_()) : std::nullopt;
            std::lock_guard lock(mutex_);
            for (auto newline = buffered.find('\n'); newline != std::string::npos; newline = buffered.find('\n')) {
                lines_.push_back({ConsoleRead::line, buffered.substr(0, newline), now});
                buffered.erase(0, newline + 1);
            }
            if (isEnd) {
                if (!buffered.empty())
                    lines_.push_back({ConsoleRead::line, std::exchange(buffered, std::string()), now});
                atEnd_ = true;
            }
            signal(ready_);
        }
    }

    int fd_;
    std::function<platform::Time()> clock_;
    int ready_;  // readable while lines (or the end) wait to be taken
    int stop_;
    std::mutex mutex_;
    std::deque<ConsoleRead> lines_;  // under mutex_
    bool atEnd_ = false;             // under mutex_
    std::thread reader_;
};

// The console's own words, beside the scenario language's commands.
constexpr std::string_view kConsoleWords[] = {"help", "status", "quit"};

// The words Tab offers: the language's, the console's own first, and where a word of the
// user's fits, the bundle identifiers of the running applications and of the companion's
// editions. Read on the desktop's thread, between lines.
std::vector<std::string> completions(Desktop& desktop, std::string_view before) {
    std::vector<std::string> words = scenarioCompletions(before);
    if (scenario::trim(before).empty()) {
        words.insert(words.end(), std::begin(kConsoleWords), std::end(kConsoleWords));
    } else if (scenarioTakesValueAfter(before)) {
        words.emplace_back(companion::bundles::directEdition);
        words.emplace_back(companion::bundles::storeEdition);
        if (auto running = desktop.workspace().runningApplications()) {
            for (const auto& app : *running) {
                if (app->bundleIdentifier && !app->bundleIdentifier->empty()) words.push_back(*app->bundleIdentifier);
            }
        }
    }
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    return words;
}

}  // namespace

int ScenarioRunner::runConsole(int inputFd) {
    // Stamped in real time only: a virtual clock belongs to the driving thread.
    std::function<platform::Time()> clock;
    if (desktop_.scheduler().clock() == ClockKind::realClock) clock = [this] { return desktop_.now(); };
    DescriptorLines lines(inputFd, std::move(clock));
    return runConsole(lines);
}

int ScenarioRunner::runConsole(ConsoleLines& lines) {
    lines.setWakeDescriptor(desktop_.notifications().busDescriptor());
    inConsole_ = true;
    lines.setCompleter([this](std::string_view before) { return completions(desktop_, before); });
    std::size_t number = 0;
    std::size_t unparsed = 0;
    platform::Time commandEnded = desktop_.now();
    std::size_t refused = 0;
    bool ended = false;
    for (;;) {
        desktop_.runDue();
        // Wake for the desktop's next due work, at least once a second; each millisecond while
        // another process's queue works beside the desktop, as what it hands back is due at once.
        auto timeout = std::chrono::milliseconds(desktop_.scheduler().isBesideBusy() ? 1 : -1);
        if (auto next = desktop_.scheduler().nextDue()) {
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*next - desktop_.now()).count();
            timeout = std::chrono::milliseconds(std::clamp<long long>(wait, 0, timeout.count() < 0 ? 1000 : 1));
        }
        auto read = lines.next(timeout);
        if (read.kind == ConsoleRead::end) break;
        if (read.kind == ConsoleRead::timedOut) continue;
        ++number;
        std::string_view text = read.text;
        if (number == 1 && text.starts_with(scenario::kByteOrderMark))
            text.remove_prefix(scenario::kByteOrderMark.size());
        if (consoleWord(text, ended)) {
            if (ended) break;
            continue;
        }
        auto parsed = parseScenarioLine(text, kConsoleWords);
        if (parsed.error) {
            std::cerr << "console:" << number << ": " << *parsed.error << '\n';
            ++unparsed;
            continue;
        }
        if (parsed.command) {
            // A line that came in while the desktop was busy waited from then; one that came
            // while the command before ran waited from that command's end.
            if (read.arrived) {
                const platform::Time arrived = std::max(*read.arrived, commandEnded);
                if (desktop_.now() - arrived > kShownWait) arrivedAt_ = arrived;
            }
            if (execute(parsed.command, number, "console", text) == 2) ++refused;
            commandEnded = desktop_.now();
        }
    }
    summarise(refused, unparsed);
    // As a scenario file ends: 2 when a line did not parse or a command was refused, 1 when an
    // expect failed.
    if (unparsed + refused > 0) return 2;
    return failures_ > 0 ? 1 : 0;
}

bool ScenarioRunner::consoleWord(std::string_view text, bool& ended) {
    std::string_view line = scenario::trim(text);
    std::string_view word = line.substr(0, line.find_first_of(" \t"));
    std::string_view rest = scenario::trim(line.substr(word.size()));
    if (word != "help" && word != "status" && word != "quit") return false;
    if (word != "help" && !rest.empty()) return false;  // not the console's word: the parser says why
    transcript_ << formatTime(desktop_.now()) << " > " << line << '\n';
    if (word == "quit") {
        ended = true;
    } else if (word == "status") {
        printStatus();
    } else if (rest.empty()) {
        transcript_ << scenarioLanguageHelp()
                    << "The console's own words: help [COMMAND] (this, or one command's forms), status (the desktop "
                       "and the agent now), quit (end the session; Ctrl-D too). Tab completes commands, their forms "
                       "and options, and the bundle identifiers of running applications.\n";
    } else if (auto help = scenarioCommandHelp(rest)) {
        transcript_ << *help;
    } else {
        std::string first(rest.substr(0, rest.find(' ')));
        auto nearest = nearestName(first, scenarioCommandNames());
        transcript_ << "no command " << scenario::inQuotes(first)
                    << (nearest ? " (did you mean " + scenario::inQuotes(*nearest) + "?)" : std::string()) << "; help "
                    << "lists them all\n";
    }
    return true;
}

void ScenarioRunner::printStatus() {
    auto& workspace = desktop_.workspace();
    auto front = workspace.frontmostApplication();
    std::string frontText = "none";
    if (front) {
        frontText = front->bundleIdentifier.value_or("an app without bundle identifier") +
                    (front->localizedName ? " (" + *front->localizedName + ")" : std::string());
    }
    std::string agent = desktop_.isAgentRunning()       ? "running"
                        : desktop_.hasAgentTerminated() ? "terminated (agent launch starts a new process)"
                                                        : "not launched (agent launch)";
    if (desktop_.isAgentRunning()) {
        agent += desktop_.events().activeKeyTapCount() > 0 ? ", keyboard tap armed" : ", no keyboard tap armed";
    }
    auto say = [&](std::string_view name, const std::string& value) {
        transcript_ << "  " << name << std::string(20 - name.size(), ' ') << value << '\n';
    };
    say("front application", frontText);
    say("input source", desktop_.inputSources().currentIdentifier().value_or("none"));
    say("agent", agent);
    if (agentStatusHandler_ && desktop_.isAgentRunning()) {
        for (const auto& line : agentStatusHandler_()) {
            auto colon = line.find(": ");
            if (colon == std::string::npos || colon >= 20) continue;
            say(line.substr(0, colon), line.substr(colon + 2));
        }
    }
    say("home", desktop_.home().string());
}

}  // namespace sim

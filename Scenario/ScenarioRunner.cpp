// Running scenario commands: the transcript, the checks and their failures, and a whole file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>
#include <utility>

#include "Companion/Protocol.h"
#include "Scenario/ScenarioCommands.h"
#include "Sim/SimAccessibility.h"
#include "Sim/SimBundles.h"
#include "Sim/SimInputSources.h"
#include "Sim/SimSystem.h"
#include "Sim/SimWorkspace.h"

namespace sim {

namespace {

// The agent's Chinese lines, as a reader of the transcript needs them: what each means here,
// which is not always what it says. The line itself stays as the agent wrote it.
std::optional<std::string_view> glossOf(const Effect& effect) {
    if (effect.kind != EffectKind::standardOutput && effect.kind != EffectKind::systemLog) return std::nullopt;
    struct Gloss {
        std::string_view start, meaning;
    };
    static constexpr Gloss kGlosses[] = {
        {"未启用 Force English Symbols 配置，跳过输入法切换",
         "not a punctuation key, so not forced (whatever the setting)"},
        {"恢复到之前的输入法: ", "back to the input source before the forced key"},
        {"无法获取输入法列表", "the platform gave no list of input sources"},
        {"❌ 删除失败：", "the removal failed"},
        {"无法加载 QXPermissionManager.bundle", "the permission window's resource bundle cannot be loaded"},
        {"无法找到图片 ", "an image is missing from the resource bundle"},
        {"嵌套 Bundle 路径: ", "the resource bundle's path"},
    };
    for (const auto& gloss : kGlosses) {
        if (std::string_view(effect.subject).starts_with(gloss.start)) return gloss.meaning;
    }
    return std::nullopt;
}

}  // namespace

ScenarioRunner::ScenarioRunner(Desktop& desktop, platform::DelegateFactory makeDelegate, std::ostream& transcript)
    : desktop_(desktop), makeDelegate_(std::move(makeDelegate)), transcript_(transcript) {
    desktop_.effects().setListener([this](const Effect& effect) {
        // A progress line on the same terminal goes first; the next step draws it again.
        if (std::exchange(progressShown_, false)) std::cerr << "\r\x1b[2K" << std::flush;
        transcript_ << formatEffect(effect);
        if (auto gloss = glossOf(effect)) transcript_ << "  ≈ " << *gloss;
        // The agent ends without a word when its companion is gone (its check every 5 seconds);
        // at launch a note of its own says so.
        if (effect.kind == EffectKind::terminated && !launching_ && !companionRuns()) {
            transcript_ << "  ≈ no companion app runs: the agent quits without it";
        }
        transcript_ << '\n';
        using Kind = Timeline::Mark::Kind;
        switch (effect.kind) {
            case EffectKind::keyTyped:
                timeline_.marks.push_back({effect.time, Kind::key, effect.subject});
                break;
            case EffectKind::tapDisabled:
                timeline_.marks.push_back({effect.time, Kind::tapOff, "off"});
                break;
            case EffectKind::tapEnabled:
                timeline_.marks.push_back({effect.time, Kind::tapOn, "on"});
                break;
            case EffectKind::windowShown:
                timeline_.marks.push_back({effect.time, Kind::windowShown, effect.subject});
                break;
            case EffectKind::windowClosed:
                timeline_.marks.push_back({effect.time, Kind::windowClosed, ""});
                break;
            default:
                break;
        }
        if (effect.kind == EffectKind::inputSourceSelected) timeline_.sourceAt(effect.time, effect.subject);
    });
    sampleInputSource();
}

void ScenarioRunner::sampleInputSource() {
    timeline_.sourceAt(desktop_.now(), desktop_.inputSources().currentIdentifier().value_or(""));
}

Timeline ScenarioRunner::timeline() const {
    Timeline out = timeline_;
    out.end = desktop_.now();
    return out;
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
    launching_ = true;
    desktop_.launchAgent(makeDelegate_, std::move(whileLaunching));
    launching_ = false;
    // The agent says nothing when it quits for want of its companion: the transcript does.
    if (desktop_.hasAgentTerminated() && !companionRuns()) {
        note("the agent found no companion app running and quit (companion launch starts one)");
    }
}

bool ScenarioRunner::companionRuns() {
    auto running = desktop_.workspace().runningApplications();
    if (!running) return false;
    return std::any_of(running->begin(), running->end(), [](const platform::ApplicationRef& app) {
        return app->bundleIdentifier &&
               std::any_of(companion::bundles::companionPrefixes.begin(), companion::bundles::companionPrefixes.end(),
                           [&](std::string_view prefix) { return app->bundleIdentifier->starts_with(prefix); });
    });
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
        ++held_;
        transcript_ << formatTime(desktop_.now()) << " ✓ " << what << '\n';
        return;
    }
    ++failures_;
    transcript_ << formatTime(desktop_.now()) << " ✗ expected " << what << ", got " << actual << '\n';
    std::cerr << location_ << ": expected " << what << ", got " << actual << '\n';
}

bool ScenarioRunner::showsProgress() const { return !inConsole_ && ::isatty(STDERR_FILENO) == 1; }

void ScenarioRunner::progress(std::string_view what, int done, int total) {
    if (!showsProgress()) return;
    if (done >= total) {
        std::cerr << "\r\x1b[2K" << std::flush;
        progressShown_ = false;
        return;
    }
    progressShown_ = true;
    std::cerr << "\r\x1b[2K" << location_ << ": " << what << " " << (100 * done / total) << "%" << std::flush;
}

void ScenarioRunner::summarise(std::size_t refusedLines, std::size_t unparsedLines) {
    transcript_ << formatTime(desktop_.now()) << " " << held_ << (held_ == 1 ? " expectation" : " expectations")
                << " held, " << failures_ + refusedLines + unparsedLines << " failed";
    if (refusedLines + unparsedLines > 0) {
        auto lines = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " line" : " lines"); };
        transcript_ << " (";
        if (refusedLines > 0) transcript_ << lines(refusedLines) << " refused";
        if (refusedLines > 0 && unparsedLines > 0) transcript_ << ", ";
        if (unparsedLines > 0) transcript_ << lines(unparsedLines) << " not understood";
        transcript_ << ')';
    }
    transcript_ << '\n';
}

int ScenarioRunner::execute(const ScenarioCommand& command, std::size_t line, std::string_view sourceName,
                            std::string_view text) {
    location_ = std::string(sourceName) + ":" + std::to_string(line);
    std::string_view words = scenario::trim(text);
    transcript_ << formatTime(desktop_.now()) << " > " << words;
    // A command that waited for the desktop shows when it came in as well as when it ran.
    if (auto arrived = std::exchange(arrivedAt_, std::nullopt))
        transcript_ << "  (arrived " << formatTime(*arrived) << ')';
    transcript_ << '\n';
    if (words.starts_with("click")) {
        bool fn = words.find("--fn") != std::string_view::npos;
        timeline_.marks.push_back({desktop_.now(), Timeline::Mark::Kind::click, fn ? "Fn-click" : "click"});
    } else if (words.starts_with("mouse down")) {
        timeline_.marks.push_back({desktop_.now(), Timeline::Mark::Kind::click, "down"});
    } else if (words.starts_with("key up ")) {
        timeline_.marks.push_back({desktop_.now(), Timeline::Mark::Kind::keyUp, "up"});
    } else if (words.starts_with("key press ") && words.find("--repeats") == std::string_view::npos) {
        // A press lets the key go 50 ms after it went down.
        timeline_.marks.push_back({desktop_.now() + platform::seconds(0.05), Timeline::Mark::Kind::keyUp, "up"});
    }
    command(*this);
    sampleInputSource();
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
    // A whole-line comment is kept: the transcript shows it where the run reaches it, so that
    // the file's own explanations stand beside what happened.
    struct Line {
        std::size_t number;
        std::string text;
        ScenarioCommand command;  // empty for a comment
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
        if (parsed.command) {
            lines.push_back(Line{number, raw, std::move(parsed.command)});
        } else if (auto comment = scenario::trim(raw); comment.starts_with("#")) {
            lines.push_back(Line{number, std::string(comment), nullptr});
        }
    }
    if (wrong) return 2;
    for (const auto& line : lines) {
        if (!line.command) {
            transcript_ << formatTime(desktop_.now()) << " " << line.text << '\n';
            continue;
        }
        if (execute(line.command, line.number, sourceName, line.text) == 2) {
            summarise(1);
            return 2;
        }
    }
    summarise();
    if (failures_ > 0) {
        std::cerr << sourceName << ": " << failures_ << " expectation(s) failed\n";
        return 1;
    }
    return 0;
}

}  // namespace sim

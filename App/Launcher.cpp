// The program's application main on the simulated desktop: parses the command line, builds the
// desktop around the agent's bundle and runs a scenario or the live console, or writes a
// picture of the permission window as the agent shows it.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "App/ConsoleEditor.h"
#include "App/ScenarioHooks.h"
#include "Companion/CompanionSettings.h"
#include "Companion/Protocol.h"
#include "Platform/Application.h"
#include "Scenario/Scenario.h"
#include "Sim/Desktop.h"
#include "Sim/Render/WindowSnapshot.h"
#include "Sim/SimApplication.h"
#include "Sim/SimBundles.h"
#include "Sim/SimNotifications.h"
#include "Sim/SimUI.h"
#include "Sim/SimWorkspace.h"
#include "VanekeyAgent/Bundler.h"
#include "VanekeyAgent/QXPermissionManager.h"
#include "VanekeyAgent/QXPermissionModel.h"

namespace {
namespace fs = std::filesystem;

// The bundle is three levels above the executable: VanekeyAgent.app/Contents/MacOS/VanekeyAgent.
fs::path mainBundlePath(const char* argv0) {
    std::error_code error;
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error) executable = fs::absolute(argv0);
    return executable.parent_path().parent_path().parent_path();
}

// What --snapshot was asked for, checked before anything runs.
struct SnapshotRequest {
    fs::path file;
    std::string language = "en";
    platform::Appearance appearance = platform::Appearance::aqua;
    // Absent: the one permission the agent itself watches.
    std::optional<std::vector<QXPermissionAuthType>> permissions;
};

const std::map<std::string, QXPermissionAuthType>& permissionNames() {
    static const std::map<std::string, QXPermissionAuthType> names{
        {"accessibility", QXPermissionAuthType::accessibility},
        {"full-disk", QXPermissionAuthType::fullDisk},
        {"screen-recording", QXPermissionAuthType::screenCapture},
    };
    return names;
}

// The languages the agent's bundle has texts in: its "<language>.lproj" folders.
std::vector<std::string> bundleLanguages(const fs::path& bundle) {
    std::vector<std::string> languages;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(bundle / "Contents" / "Resources", error)) {
        if (entry.is_directory(error) && entry.path().extension() == ".lproj") {
            languages.push_back(entry.path().stem().string());
        }
    }
    std::sort(languages.begin(), languages.end());
    return languages;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out.empty() ? std::string("none") : out;
}

// A language the agent has texts for, taken as the agent takes the user's languages: as it
// is, then without its region and its script ("zh-Hans-CN", "zh-Hans", "zh").
CLI::Validator languageOf(std::vector<std::string> languages) {
    return CLI::Validator(
        [languages = std::move(languages)](std::string& language) -> std::string {
            for (std::string candidate = language;;) {
                if (std::find(languages.begin(), languages.end(), candidate) != languages.end()) return {};
                auto dash = candidate.rfind('-');
                if (dash == std::string::npos || dash == 0) break;
                candidate.resize(dash);
            }
            return "the agent has no texts in \"" + language + "\"; it has: " + joined(languages) +
                   " (or a language that falls back to one, as zh-Hans-CN does)";
        },
        "LANGUAGE");
}

CLI::Validator pngFile() {
    return CLI::Validator(
        [](std::string& file) -> std::string {
            std::string extension = fs::path(file).extension().string();
            std::transform(extension.begin(), extension.end(), extension.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (extension != ".png" || fs::path(file).stem().empty()) {
                return "expected a file name ending in .png, got \"" + file + "\"";
            }
            std::error_code ignored;
            if (fs::is_directory(file, ignored)) return file + " is a folder";
            return {};
        },
        "FILE.png");
}

// One of the names, in any case (CLI11's IsMember), with a message that says what the option
// takes.
CLI::Validator oneOf(const std::vector<std::string>& names, std::function<std::string(const std::string&)> refusal) {
    CLI::Validator member = CLI::IsMember(names, CLI::ignore_case, CLI::ignore_space);
    return CLI::Validator(
        [member, refusal = std::move(refusal)](std::string& value) mutable -> std::string {
            std::string given = value;
            if (member(value).empty()) return {};
            return refusal(given);
        },
        "");
}

// Makes the folder the simulated user's home, or says why it cannot be one. The folders it makes
// are the user's alone (0700), whatever the umask: a home holds the user's settings.
std::optional<std::string> makeHome(const fs::path& home) {
    std::error_code error;
    std::vector<fs::path> missing;
    for (fs::path at = fs::absolute(home, error); !error && !at.empty() && !fs::exists(at, error);
         at = at.parent_path()) {
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    for (auto made = missing.rbegin(); !error && made != missing.rend(); ++made) {
        if ((::mkdir(made->c_str(), 0700) != 0 && errno != EEXIST) || ::chmod(made->c_str(), 0700) != 0) {
            error = std::error_code(errno, std::generic_category());
        }
    }
    if (!error && fs::is_directory(home, error)) return std::nullopt;
    std::string reason = error ? error.message() : std::string("it is not a folder");
    if (!error && fs::exists(home, error)) reason = "a file that is not a folder is there";
    return "--home: cannot use " + home.string() + " as the home folder: " + reason;
}

// The fresh home of a run without --home. It goes at the end of the run, and when the program
// is ended by a signal (see endCleanlyOnSignals).
class TemporaryHome {
public:
    static std::unique_ptr<TemporaryHome> make(std::string& error) {
        std::string pattern = (fs::temp_directory_path() / "vanekey-home-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            error = std::string("cannot create a temporary home: ") + std::strerror(errno);
            return nullptr;
        }
        return std::unique_ptr<TemporaryHome>(new TemporaryHome(pattern));
    }
    TemporaryHome(const TemporaryHome&) = delete;
    TemporaryHome& operator=(const TemporaryHome&) = delete;
    ~TemporaryHome() { remove(path_); }

    const fs::path& path() const { return path_; }

    static void remove(const fs::path& path) {
        if (path.empty()) return;
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }

private:
    explicit TemporaryHome(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

// Ended by SIGINT, SIGTERM, SIGHUP (its terminal closed) or SIGQUIT (Ctrl-\), the program first
// puts right what it changed: the terminal the line editor set up, and the temporary home (if
// there is one). A thread waits for those signals, does that, then ends the process by the
// signal, as it would have ended otherwise. Called once, before any other thread exists, so that every thread has the
// signals blocked.
void endCleanlyOnSignals(fs::path temporaryHome) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals, temporaryHome = std::move(temporaryHome)] {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) return;
        app::EditedLines::restoreTerminal();
        TemporaryHome::remove(temporaryHome);
        std::signal(signal, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signal);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        raise(signal);
    }).detach();
}

// The text as one shell word: bare when it holds only characters no shell treats specially.
std::string shellQuoted(const std::string& text) {
    bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || std::strchr("/._-+,:@%", c) != nullptr;
    });
    if (plain) return text;
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// --help with each option on a line of its own and its description below it, wrapped to the
// terminal's usual 80 columns; what excludes what is said in the descriptions.
class HelpFormatter final : public CLI::Formatter {
public:
    std::string make_option(const CLI::Option* option, bool positional) const override {
        std::string head = "  " + make_option_name(option, positional);
        // The validators' own names follow a colon: the type's name says it already.
        std::string type = option->get_type_name();
        type = type.substr(0, type.find(':'));
        if (!type.empty()) head += " " + type;
        std::string out = head + "\n";
        std::string line = "      ";
        std::istringstream words{option->get_description()};
        for (std::string word; words >> word;) {
            if (line.size() + word.size() + 1 > 80 && line.size() > 6) {
                out += line + "\n";
                line = "      ";
            }
            line += (line.size() > 6 ? " " : "") + word;
        }
        if (line.size() > 6) out += line + "\n";
        return out;
    }
};

// What the parser found wrong with the command line, in this program's words: the words it did
// not expect in their order (it lists them last first), an option misspelt named as meant.
std::string inOurWords(const CLI::App& cli, const CLI::ParseError& error) {
    std::string message = error.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
        std::vector<std::string> extras;
        std::istringstream listed{message.substr(message.find(": ") + 2)};
        for (std::string each; listed >> each;) extras.insert(extras.begin(), each);
        std::vector<std::string> options;
        for (const auto* option : cli.get_options()) {
            for (const auto& name : option->get_lnames()) options.push_back("--" + name);
        }
        for (const auto& each : extras) {
            if (!each.starts_with("--")) continue;
            auto meant = sim::nearestName(each, options);
            return "unknown option " + each + (meant ? " (did you mean " + *meant + "?)" : std::string());
        }
        message = extras.size() == 1 ? "an unexpected word:" : "unexpected words:";
        for (const auto& each : extras) message += " " + each;
        return message;
    }
    if (auto at = message.find("File does not exist: "); at != std::string::npos) {
        return message.substr(0, at) + "no such file: " + message.substr(at + 21);
    }
    return message;
}

// The mark of a console running on the session bus, in its home (see kConsoleMarkerFile):
// written when it starts, removed when it ends. One left by a killed console names a process
// that is gone, and the stand-in tells that apart.
class ConsoleMarker {
public:
    explicit ConsoleMarker(const fs::path& home) : file_(home / companion::kConsoleMarkerFile) {
        std::ofstream out(file_, std::ios::trunc);
        out << ::getpid() << '\n';
        if (!out) file_.clear();
    }
    ~ConsoleMarker() {
        std::error_code ignored;
        if (!file_.empty()) fs::remove(file_, ignored);
    }
    ConsoleMarker(const ConsoleMarker&) = delete;
    ConsoleMarker& operator=(const ConsoleMarker&) = delete;

private:
    fs::path file_;
};

// Launches the agent on a fresh desktop without accessibility trust, as a user first meets it,
// lets time run to the moment the permission window comes up and writes its picture. 0 when
// written, 1 (with the reason on standard error) when not.
int writePermissionSnapshot(const SnapshotRequest& request, const fs::path& bundle, const std::string& home,
                            const platform::DelegateFactory& makeDelegate) {
    sim::DesktopOptions options;
    options.clock = sim::ClockKind::virtualClock;
    options.home = home;
    options.mainBundle = bundle;
    sim::Desktop desktop(options);
    desktop.bundles().setPreferredLanguages({request.language});
    desktop.application().setAppearance(request.appearance);
    // The agent quits at once without its companion.
    desktop.workspace().launch(
        sim::AppSpec{std::string(companion::bundles::directEdition), std::string("Vanekey"), {}, false});
    desktop.launchAgent(makeDelegate);
    if (request.permissions) {
        // The agent's own watch, with other rows: the window comes up on the same tick.
        std::vector<QXPermissionModelRef> models;
        for (auto kind : *request.permissions) {
            std::string desc = kind == QXPermissionAuthType::accessibility
                                   ? Bundler::shared().localizedString(Bundler::permissionDescKey)
                                   : std::string();
            models.push_back(std::make_shared<QXPermissionModel>(kind, std::move(desc)));
        }
        QXPermissionManager::shared()->monitorPermissionAuthTypes(std::move(models), 2);
    }

    // The window comes up 6 seconds after launch; a build that does not offer it shows none.
    const platform::Time deadline = desktop.now() + platform::seconds(30);
    while (desktop.effects().count(sim::EffectKind::windowShown) == 0 && desktop.isAgentRunning() &&
           desktop.now() < deadline) {
        desktop.runFor(platform::seconds(0.1));
    }
    auto window = desktop.ui().frontWindow();
    if (!window) {
        std::cerr << "VanekeyAgent: the permission window did not come up: this build does not offer it at launch\n";
        return 1;
    }
    // The layout that the bring-up asked for runs before the screen shows the window.
    desktop.runDue();
    std::string error;
    // A folder of pictures is made as needed, as the scenario's snapshot does.
    std::error_code ignored;
    fs::create_directories(request.file.parent_path(), ignored);
    if (!sim::writeWindowSnapshot(*window, request.appearance, request.file, &error)) {
        std::cerr << "VanekeyAgent: " << error << '\n';
        return 1;
    }
    std::cout << "snapshot of \"" << window->title << "\" written to " << request.file.string() << '\n';
    return 0;
}
}  // namespace

int platform::applicationMain(int argc, char** argv, DelegateFactory makeDelegate) {
    // The transcript goes out line by line, to a file or a pipe too: no ending of the process,
    // an abort included, loses what was already said.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    const fs::path bundle = mainBundlePath(argv[0]);
    CLI::App cli{
        "VanekeyAgent on the simulated desktop.\n"
        "Runs a scenario in virtual time and prints a timestamped transcript of what the agent did;\n"
        "exits 0 when every expect held, 1 when one failed (file:line and what was expected go to\n"
        "standard error), 2 when a line does not parse or a command cannot be carried out.\n"
        "--console reads the same commands from standard input in real time, with line editing and\n"
        "history on a terminal; with --scenario FILE too, it runs the file first (in real time), then\n"
        "reads standard input. --snapshot FILE.png writes a picture of the permission window\n"
        "instead: 0 when written, 1 when it cannot be, 2 for wrong options.",
        "VanekeyAgent"};
    cli.formatter(std::make_shared<HelpFormatter>());
    std::string scenarioFile;
    bool console = false;
    std::string home;
    auto* scenarioOption =
        cli.add_option("--scenario", scenarioFile,
                       "run this scenario file in virtual time (with --console: first; not with --snapshot)")
            ->check(CLI::ExistingFile)
            ->type_name("FILE");
    auto* consoleOption =
        cli.add_flag("--console", console, "read commands from standard input, in real time (not with --snapshot)");
    cli.add_option("--home", home,
                   "the simulated user's home folder, made when missing; it keeps the settings between runs "
                   "(default: a fresh temporary folder, removed at the end)")
        ->type_name("DIR");
    std::string timelineFile;
    auto* timelineOption =
        cli.add_option("--timeline", timelineFile,
                       "after the run, draw it as a PNG picture: the input source over time, with the clicks, the "
                       "keys, the keyboard tap going off and on, and the windows marked (not with --snapshot)")
            ->check(pngFile())
            ->type_name("FILE.png");
    std::string snapshotFile;
    std::string language = "en";
    std::string appearance = "light";
    std::vector<std::string> permissions;
    auto* snapshotOption = cli.add_option("--snapshot", snapshotFile,
                                          "write a PNG picture of the permission window as the agent shows it: "
                                          "launched without accessibility trust, when the window comes up; "
                                          "missing folders are made")
                               ->check(pngFile())
                               ->type_name("FILE.png");
    snapshotOption->excludes(scenarioOption)->excludes(consoleOption)->excludes(timelineOption);
    auto languages = bundleLanguages(bundle);
    cli.add_option("--language", language,
                   "with --snapshot: the user's language, " + joined(languages) +
                       " or a language that falls back to one (zh-Hans-CN); default en")
        ->check(languageOf(languages))
        ->type_name("LANGUAGE")
        ->needs(snapshotOption);
    cli.add_option("--appearance", appearance, "with --snapshot: light (the default) or dark, in any case")
        ->transform(oneOf({"light", "dark"},
                          [](const std::string& given) { return "expected light or dark, got \"" + given + "\""; }))
        ->type_name("light|dark")
        ->needs(snapshotOption);
    std::vector<std::string> permissionChoices;
    for (const auto& [name, kind] : permissionNames()) permissionChoices.push_back(name);
    auto* permissionsOption =
        cli.add_option("--permissions", permissions,
                       "with --snapshot: the window's rows, a comma-separated list of " + joined(permissionChoices) +
                           " (default: accessibility, the one the agent watches; the other rows have no note)")
            ->delimiter(',')
            ->type_name("KIND,...")
            ->transform(oneOf(permissionChoices,
                              [list = joined(permissionChoices)](const std::string& given) {
                                  return (given.empty() ? std::string("an empty name")
                                                        : "\"" + given + "\" is not a permission") +
                                         "; expected a comma-separated list of " + list;
                              }))
            ->needs(snapshotOption);
    cli.footer(sim::scenarioLanguageHelp() + "\nThe language is described in docs/SCENARIOS.md.");
    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Help gives 0; every wrong command line gives 2, as a scenario line that does not parse.
        if (error.get_exit_code() == 0) return cli.exit(error);
        std::cerr << "VanekeyAgent: " << inOurWords(cli, error) << " (--help says more)\n";
        return 2;
    }
    if (snapshotOption->empty() && scenarioFile.empty() && !console) {
        std::cerr << "VanekeyAgent: give --scenario FILE, --console or --snapshot FILE.png (see --help)\n";
        return 2;
    }
    std::optional<SnapshotRequest> request;
    if (!snapshotOption->empty()) {
        request.emplace();
        std::error_code ignored;
        request->file = fs::absolute(snapshotFile, ignored);
        request->language = language;
        request->appearance = appearance == "dark" ? platform::Appearance::darkAqua : platform::Appearance::aqua;
        if (!permissionsOption->empty()) {
            std::vector<QXPermissionAuthType> kinds;
            for (const auto& name : permissions) {
                auto kind = permissionNames().at(name);
                if (std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) {
                    std::cerr << "VanekeyAgent: --permissions: \"" << name << "\" is named twice\n";
                    return 2;
                }
                kinds.push_back(kind);
            }
            request->permissions = std::move(kinds);
        }
    }

    std::string text;
    if (!scenarioFile.empty()) {
        std::string error;
        auto read = sim::readScenarioFile(scenarioFile, error);
        if (!read) {
            std::cerr << "VanekeyAgent: " << error << '\n';
            return 2;
        }
        text = std::move(*read);
    }

    std::unique_ptr<TemporaryHome> temporaryHome;
    if (home.empty()) {
        std::string error;
        temporaryHome = TemporaryHome::make(error);
        if (!temporaryHome) {
            std::cerr << "VanekeyAgent: " << error << '\n';
            return 1;
        }
        home = temporaryHome->path().string();
    } else if (auto error = makeHome(home)) {
        std::cerr << "VanekeyAgent: " << *error << '\n';
        return 2;
    }
    endCleanlyOnSignals(temporaryHome ? temporaryHome->path() : fs::path());

    if (request) return writePermissionSnapshot(*request, bundle, home, makeDelegate);

    sim::DesktopOptions options;
    options.clock = console ? sim::ClockKind::realClock : sim::ClockKind::virtualClock;
    options.home = home;
    options.mainBundle = bundle;
    // The console is one process among others on the desktop; a scenario file is the whole
    // desktop in virtual time, and keeps its notifications to itself.
    options.sessionBus = console;
    sim::Desktop desktop(options);
    // On a terminal the transcript keeps the line being typed below what it prints.
    const bool interactive = console && app::isInteractive();
    app::TerminalTranscript terminal;
    std::ostream terminalOut(&terminal);
    std::ostream& transcript = interactive ? terminalOut : std::cout;
    sim::ScenarioRunner runner(desktop, std::move(makeDelegate), transcript);
    runner.setPermissionWatchHandler(app::watchPermissions);
    runner.setAgentStatusHandler([&desktop] { return app::agentStatus(desktop.delegate()); });
    // The picture of the run, whatever its outcome.
    auto drawn = [&](int status) {
        if (timelineFile.empty()) return status;
        std::string error;
        if (!sim::writeTimeline(runner.timeline(), fs::absolute(timelineFile), error)) {
            std::cerr << "VanekeyAgent: --timeline: " << error << '\n';
            return status == 0 ? 1 : status;
        }
        std::cerr << "VanekeyAgent: timeline written to " << timelineFile << '\n';
        return status;
    };
    std::optional<ConsoleMarker> marker;
    if (console && desktop.notifications().isOnSessionBus()) marker.emplace(desktop.home());
    if (console) {
        // The stand-in finds the same home through VANEKEY_HOME: the line is one to paste.
        ::setenv("VANEKEY_HOME", desktop.home().c_str(), 1);
        transcript << "Vanekey console: type scenario commands (help lists them); end with quit or Ctrl-D.\n"
                   << "Home folder: " << desktop.home().string() << '\n'
                   << "For vanekey-companion, in another shell: export VANEKEY_HOME="
                   << shellQuoted(desktop.home().string()) << '\n';
        if (!scenarioFile.empty()) {
            // A file that does not parse, or stops, ends the run before the console starts.
            if (runner.runText(text, scenarioFile) == 2) return drawn(2);
        }
        if (interactive) {
            app::EditedLines lines;
            return drawn(runner.runConsole(lines));
        }
        return drawn(runner.runConsole(STDIN_FILENO));
    }
    return drawn(runner.runText(text, scenarioFile));
}

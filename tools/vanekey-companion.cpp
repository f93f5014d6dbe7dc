// Plays the companion app's part on the shared settings file, from a process of its own: lists
// the recorded locations, assigns input sources to them, sets the per-application and browser
// settings, and prints the suite. Its writes merge with the agent's under the same file lock.
#include <poll.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Bus/NotificationBus.h"
#include "Companion/CompanionSettings.h"
#include "Companion/Protocol.h"
#include "Store/PreferencesFile.h"
#include "tools/RealDesktop.h"

namespace {

namespace fs = std::filesystem;

// Turns one command line into one reading or change of the settings file, or one notification on
// the session bus, and gives the outcome as the exit status. main declares the subcommands over a
// set of local variables, parses into them, settles which home and file are meant, and then runs
// the branch of the subcommand that was given. The settings branches go through one
// CompanionSettings object; the notification branches only choose a name and an object and meet in
// postNotification. Results go to standard output, complaints and hints to standard error.
std::string_view listKey(const std::string& edition) {
    // Anything but "store" counts as direct; the check on --list lets only these two words
    // through.
    return edition == "store" ? companion::keys::storeLocationList : companion::keys::directLocationList;
}

std::string listName(std::string_view key) {
    return "the " + std::string(companion::editionOfList(key)) + " edition's list (" + std::string(key) + ")";
}

// 0 done, 1 refused (what was wrong, and why when the file says, goes to standard error), 2
// wrong words.
int report(companion::CompanionResult result, const std::string& why = {}) {
    if (result == companion::CompanionResult::done) return 0;
    std::cerr << "vanekey-companion: " << companion::describe(result) << (why.empty() ? "" : ": " + why) << '\n';
    return 1;
}

CLI::Validator nonEmpty(std::string what) {
    // CLI11 takes an empty string from a validator as acceptance and any other text as the error
    // message. The name is moved into the lambda because the validator is used long after this
    // call, during parsing.
    return CLI::Validator(
        [what = std::move(what)](std::string& value) -> std::string {
            return value.empty() ? what + " must not be empty" : std::string();
        },
        "");
}

// Whether a console of this home runs now: its mark names a process that is there.
bool consoleRuns(const fs::path& home) {
    std::ifstream in(home / companion::kConsoleMarkerFile);
    long pid = 0;
    if (!(in >> pid) || pid <= 0) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Who hears what is posted or watched: on the real desktop the session's agent, which keeps its
// settings in that file; on a simulated one, the desktop of that home.
std::string audience(const fs::path& home, const std::optional<fs::path>& realSettings) {
    if (realSettings) return "this session's agent (settings " + realSettings->string() + ")";
    return "the desktop of " + home.string();
}

// Posts as the companion does (delivered at once), on the session bus, to the processes of
// the desktop with this home. 0 when the bus took it, 1 when there is no bus to take it.
int postNotification(const fs::path& home, const std::string& name, const std::optional<std::string>& object,
                     const std::optional<fs::path>& realSettings) {
    std::string reason;
    auto bus = bus::NotificationBus::join(home, reason);
    if (!bus) {
        std::cerr << "vanekey-companion: no session bus (" << reason << "): the notification cannot reach the agent\n";
        return 1;
    }
    if (!bus->publish(platform::Notification{name, object, nullptr}, true)) {
        std::cerr << "vanekey-companion: the bus did not take the notification\n";
        return 1;
    }
    bus->flush();
    std::cout << "posted " << name << (object ? " (object " + *object + ")" : std::string()) << " to "
              << audience(home, realSettings) << '\n';
    // The simulated desktop's console leaves a mark in its home; the real agent leaves none.
    if (!realSettings && !consoleRuns(home)) {
        std::cerr << "vanekey-companion: no console of this home runs now: nobody heard it (start one with "
                  << "VanekeyAgent --console --home " << home.string() << ")\n";
    }
    return 0;
}

// The number of single-letter edits (and swaps of neighbours) between two words.
std::size_t editDistance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The name nearest to a misspelt word, when a third of it at most is wrong.
std::optional<std::string> nearest(std::string_view word, const std::vector<std::string>& names) {
    std::optional<std::string> best;
    std::size_t bestDistance = 0;
    for (const auto& name : names) {
        std::size_t distance = editDistance(word, name);
        if (distance > std::max<std::size_t>(1, word.size() / 3) || (best && distance >= bestDistance)) continue;
        best = name;
        bestDistance = distance;
    }
    return best;
}

// Says what was wrong with the command line in this program's words rather than the parser's,
// naming the command meant when one was misspelt. Returns the exit status (0 for help).
int refuseWords(CLI::App& cli, const CLI::ParseError& error, int argc, char** argv) {
    if (error.get_exit_code() == 0) return cli.exit(error);
    auto subcommands = cli.get_subcommands({});
    std::vector<std::string> commands;
    commands.reserve(subcommands.size());
    for (const auto* command : subcommands) commands.push_back(command->get_name());
    std::string list;
    for (const auto& name : commands) list += (list.empty() ? "" : ", ") + name;
    // The first word that is neither an option nor an option's value.
    std::optional<std::string> word;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument == "--home" || argument == "--file") {
            ++i;
        } else if (!argument.starts_with("-")) {
            word = std::string(argument);
            break;
        }
    }
    std::string message = error.what();
    bool known = word && std::find(commands.begin(), commands.end(), *word) != commands.end();
    std::vector<std::string> extras;
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
        // The parser lists them last first.
        std::istringstream listed{message.substr(message.find(": ") + 2)};
        for (std::string each; listed >> each;) extras.insert(extras.begin(), each);
    }
    auto option =
        std::find_if(extras.begin(), extras.end(), [](const std::string& each) { return each.starts_with("--"); });
    if (option != extras.end()) {
        auto meant = nearest(*option, {"--home", "--file", "--list", "--object", "--count", "--for", "--help"});
        message = "unknown option " + *option + (meant ? " (did you mean " + *meant + "?)" : "");
    } else if (word && !known) {
        auto meant = nearest(*word, commands);
        message = "unknown command \"" + *word + "\"" + (meant ? " (did you mean \"" + *meant + "\"?)" : "") +
                  "; commands: " + list;
    } else if (!word && message == "A subcommand is required") {
        message = "give a command: " + list;
    } else if (!extras.empty()) {
        message = extras.size() == 1 ? "an unexpected word:" : "unexpected words:";
        for (const auto& each : extras) message += " " + each;
    } else if (dynamic_cast<const CLI::ConversionError*>(&error) != nullptr &&
               message.find(" = ") != std::string::npos) {
        // "Could not convert: POSITION = one"
        auto at = message.find(": ") + 2;
        auto equals = message.find(" = ");
        message =
            message.substr(at, equals - at) + ": expected a whole number, got \"" + message.substr(equals + 3) + "\"";
    }
    std::cerr << "vanekey-companion: " << message << " (--help says more)\n";
    return 2;
}

// The home a run works on: --home, else VANEKEY_HOME (which the agent's console prints, to be
// exported in the stand-in's shell). Never $HOME by guess: the console's home is a temporary
// one, and the real home's settings are not the simulated desktop's. Absent, with what to do
// said on standard error, when neither names one or it is not a folder.
std::optional<fs::path> chooseHome(const std::string& given) {
    std::string home = given;
    std::string from = "--home";
    if (home.empty()) {
        const char* variable = std::getenv("VANEKEY_HOME");
        if (variable == nullptr || *variable == '\0') {
            std::cerr << "vanekey-companion: which home? Give --home DIR, or export VANEKEY_HOME=DIR in this shell;\n"
                      << "  the agent's console prints the line to paste when it starts (a scenario's --home is\n"
                      << "  another). The real $HOME is never assumed.\n";
            return std::nullopt;
        }
        home = variable;
        from = "VANEKEY_HOME";
    }
    std::error_code error;
    auto status = fs::status(home, error);
    if (status.type() == fs::file_type::not_found) {
        std::cerr << "vanekey-companion: the home folder " << home << " (" << from << ") does not exist"
                  << " (the agent's console prints the one it uses)\n";
        return std::nullopt;
    }
    if (status.type() != fs::file_type::directory) {
        std::cerr << "vanekey-companion: " << home << " (" << from << ") is not a folder"
                  << (error ? " (" + error.message() + ")" : std::string()) << "; a home is the folder the agent's "
                  << "console prints\n";
        return std::nullopt;
    }
    return fs::path(home);
}

// Prints what the processes of the desktop of this home post (the agent's notifications among
// them) as they come, until `count` have come or `span` is over (either absent: no bound).
// 0 when it ended so, 1 without a session bus.
int watchNotifications(const fs::path& home, const std::optional<fs::path>& realSettings,
                       std::optional<std::size_t> count, std::optional<std::chrono::milliseconds> span) {
    std::string reason;
    auto bus = bus::NotificationBus::join(home, reason);
    if (!bus) {
        std::cerr << "vanekey-companion: no session bus (" << reason << "): there is nothing to watch\n";
        return 1;
    }
    std::cout << "watching the notifications of " << audience(home, realSettings)
              << (count || span ? "" : "; Ctrl-C ends") << std::endl;
    const auto start = std::chrono::steady_clock::now();
    std::size_t heard = 0;
    while (!count || heard < *count) {
        int timeout = -1;
        if (span) {
            auto left =
                *span - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            if (left.count() <= 0) break;
            timeout = static_cast<int>(left.count());
        }
        pollfd descriptor{bus->wakeDescriptor(), POLLIN, 0};
        if (::poll(&descriptor, 1, timeout) <= 0) continue;
        for (const auto& arrived : bus->take()) {
            const auto& n = arrived.notification;
            std::cout << "heard " << n.name << (n.object ? " (object " + *n.object + ")" : std::string())
                      << (n.userInfo ? " with user information" : "") << std::endl;
            if (count && ++heard >= *count) break;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App cli{
        "Plays the Vanekey companion app's part on the shared settings of a (simulated) home.\n"
        "Exits 0 when done, 1 when the settings refuse the change, 2 for wrong words or a\n"
        "home folder that does not exist.",
        "vanekey-companion"};
    // --home and --file are taken after the command too ("locations --home DIR").
    cli.fallthrough();
    std::string home;
    std::string file;
    auto* homeOption = cli.add_option("--home", home,
                                      "the home folder that holds the settings, as the agent's console prints it "
                                      "(default: $VANEKEY_HOME)");
    auto* fileOption = cli.add_option("--file", file, "the settings file itself");
    bool realDesktop = false;
    cli.add_flag("--real-desktop", realDesktop,
                 "serve the agent on your real Linux desktop: the settings under ${XDG_CONFIG_HOME:-~/.config}/vanekey "
                 "and your session bus")
        ->excludes(homeOption)
        ->excludes(fileOption);
    cli.require_subcommand(1, 1);
    std::string runEdition = "direct";
    auto* run =
        cli.add_subcommand("run", "with --real-desktop: be the running companion until ended (SIGTERM, Ctrl-C)");
    run->add_option("--edition", runEdition, "which edition runs: direct (default) or store")
        ->check(CLI::IsMember({"direct", "store"}));

    std::string edition = "direct";
    auto addEdition = [&](CLI::App* command) {
        command->add_option("--list", edition, "whose location list: direct (default) or store")
            ->check(CLI::IsMember({"direct", "store"}));
    };

    auto* locations = cli.add_subcommand("locations", "list the recorded locations as a table");
    addEdition(locations);

    std::size_t position = 0;
    std::string inputSource;
    auto* assign = cli.add_subcommand("assign", "give a recorded location its input source");
    assign->add_option("POSITION", position, "the record's position in the table, from 1")->required();
    assign->add_option("INPUT_ID", inputSource, "an input source identifier, e.g. com.apple.keylayout.ABC")
        ->required()
        ->check(nonEmpty("input source identifier"));
    addEdition(assign);

    std::string bundle;
    std::string state;
    auto* force = cli.add_subcommand("force-english", "type punctuation with ABC in an application, or stop");
    force->add_option("BUNDLE_ID", bundle)->required()->check(nonEmpty("bundle identifier"));
    force->add_option("STATE", state)->required()->check(CLI::IsMember({"on", "off"}));

    auto* browser = cli.add_subcommand("browser-address", "the address-bar shortcut selects ABC, or not");
    browser->add_option("STATE", state)->required()->check(CLI::IsMember({"on", "off"}));

    // The agent's own keys, which the companion itself does not write.
    std::string defaultBundle;
    std::string defaultInput;
    auto* appDefault =
        cli.add_subcommand("default", "the input source an application gets when it comes forward, or none");
    appDefault->add_option("BUNDLE_ID", defaultBundle)->required()->check(nonEmpty("bundle identifier"));
    appDefault->add_option("INPUT_ID", defaultInput, "an input source identifier, or none to remove the default")
        ->required()
        ->check(nonEmpty("input source identifier"));
    auto* followFocus = cli.add_subcommand(
        "follow-focus", "a move of the keyboard focus into a recorded place selects its input source, or not");
    followFocus->add_option("STATE", state)->required()->check(CLI::IsMember({"on", "off"}));

    auto* show = cli.add_subcommand("show", "print the whole suite as an XML property list");

    // The companion's notifications, to the agent of the same home over the session bus.
    std::string notificationName;
    std::optional<std::string> notificationObject;
    auto* post = cli.add_subcommand("post", "post a distributed notification to the desktop's processes");
    post->add_option("NAME", notificationName, "the notification's name, e.g. StartSetUpSwitchInputByLocation")
        ->required()
        ->check(nonEmpty("notification name"));
    post->add_option("--object", notificationObject, "the notification's object");
    auto* setup = cli.add_subcommand("setup", "set-up mode on (an Fn-click records a place) or off");
    setup->add_option("STATE", state)->required()->check(CLI::IsMember({"on", "off"}));
    auto* quit = cli.add_subcommand("quit", "ask the agent to quit");
    std::optional<std::size_t> watchCount;
    std::optional<std::chrono::milliseconds> watchSpan;
    auto* watch = cli.add_subcommand("watch", "print what the agent (and every process of its desktop) posts");
    watch->add_option("--count", watchCount, "end after this many")
        ->check(CLI::Range(std::size_t{1}, std::size_t{1000000}));
    watch
        ->add_option_function<double>(
            "--for",
            [&](double secondsValue) {
                watchSpan = std::chrono::milliseconds(static_cast<long long>(secondsValue * 1000));
            },
            "end after this many seconds")
        ->check(CLI::Range(0.0, 365.0 * 24 * 3600));
    homeOption->excludes(fileOption);
    auto* remove = cli.add_subcommand("remove", "ask the agent to remove itself (the companion is uninstalled)");

    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Help is not a failure; wrong words are a usage error, as with the agent's program.
        return refuseWords(cli, error, argc, argv);
    }

    if (*run) {
        if (!realDesktop) {
            std::cerr << "vanekey-companion: run serves the real desktop: give --real-desktop\n";
            return 2;
        }
        return realdesktop::run(
            std::string(runEdition == "store" ? companion::bundles::storeEdition : companion::bundles::directEdition));
    }
    if (realDesktop) {
        // The user's own home and XDG settings file, which may not exist before the first write.
        home = realdesktop::home();
        file = realdesktop::settingsFile(companion::suiteName).string();
    } else if (file.empty()) {
        auto chosen = chooseHome(home);
        if (!chosen) return 2;
        home = chosen->string();
    } else if (!fileOption->empty() && !fs::is_regular_file(file)) {
        // A --file that is not there would read as an empty suite and say nothing of it.
        std::cerr << "vanekey-companion: the settings file " << file << " does not exist or is not a file"
                  << " (--home finds the file of a home, made when first written)\n";
        return 2;
    }
    const std::optional<fs::path> realSettings =
        realDesktop ? std::optional<fs::path>(file) : std::optional<fs::path>();
    if (*watch) return watchNotifications(home, realSettings, watchCount, watchSpan);
    companion::CompanionSettings settings(file.empty() ? store::suiteFilePath(home, companion::suiteName)
                                                       : std::filesystem::path(file));

    if (*locations) {
        std::cout << listName(listKey(edition)) << ":\n" << settings.locationTable(listKey(edition));
        auto otherKey = listKey(edition == "store" ? "direct" : "store");
        if (settings.recordCount(listKey(edition)) == 0 && settings.recordCount(otherKey) > 0) {
            std::cout << listName(otherKey) << " holds " << settings.recordCount(otherKey) << " (--list "
                      << (edition == "store" ? "direct" : "store") << ")\n";
        }
        std::cout << settings.agentSwitchingSummary();
        return 0;
    }
    if (*assign) {
        auto key = listKey(edition);
        auto result = settings.assignInputID(key, position, inputSource);
        if (result == companion::CompanionResult::noSuchRecord) {
            std::size_t count = settings.recordCount(key);
            std::cerr << "vanekey-companion: no record at position " << position << " in " << listName(key) << "; ";
            if (count == 0) {
                std::cerr << "it holds no records";
                auto otherKey = listKey(edition == "store" ? "direct" : "store");
                if (auto other = settings.recordCount(otherKey); other > 0) {
                    std::cerr << "; " << listName(otherKey) << " holds " << other << " (--list "
                              << (edition == "store" ? "direct" : "store") << ")";
                }
                std::cerr << '\n';
            } else {
                std::cerr << "valid positions are 1 to " << count << ":\n" << settings.locationTable(key);
            }
            return 1;
        }
        if (result != companion::CompanionResult::done) return report(result, settings.file().problem());
        auto record = settings.record(key, position);
        std::cout << "record " << position << " of " << listName(key) << " now has input source " << inputSource << ": "
                  << (record ? companion::describeRecord(*record) : std::string("(gone since)")) << '\n';
        return 0;
    }
    if (*force) {
        auto result = settings.setForceEnglishSymbols(bundle, state == "on");
        if (result == companion::CompanionResult::done) {
            std::cout << "Force English Symbols " << state << " for " << bundle << '\n';
        }
        return report(result, settings.file().problem());
    }
    if (*browser) {
        auto result = settings.setBrowserAddressShortcut(state == "on");
        if (result == companion::CompanionResult::done) std::cout << "browser address shortcut " << state << '\n';
        return report(result, settings.file().problem());
    }
    if (*appDefault) {
        const bool isRemoval = defaultInput == "none";
        auto result = settings.setAppInputSource(
            defaultBundle, isRemoval ? std::nullopt : std::optional<std::string_view>(defaultInput));
        if (result == companion::CompanionResult::done) {
            std::cout << (isRemoval ? "no default input source for " + defaultBundle
                                    : defaultBundle + " now selects " + defaultInput + " when it comes forward")
                      << '\n';
        }
        return report(result, result == companion::CompanionResult::notADictionary
                                  ? std::string(companion::keys::agentAppInputSources) + " is left as it is"
                                  : settings.file().problem());
    }
    if (*followFocus) {
        auto result = settings.setSwitchOnFocusChange(state == "on");
        if (result == companion::CompanionResult::done) std::cout << "follow the keyboard focus " << state << '\n';
        return report(result, settings.file().problem());
    }
    if (*post || *setup || *quit || *remove) {
        if (*setup) {
            notificationName = state == "on" ? companion::notifications::startSetUpSwitchInputByLocation
                                             : companion::notifications::stopSetUpSwitchInputByLocation;
        } else if (*quit) {
            // The agent hears a quit request addressed to it by its bundle identifier only.
            notificationName = companion::notifications::terminateVanekeyAgent;
            notificationObject = std::string(companion::bundles::agent);
        } else if (*remove) {
            notificationName = companion::notifications::uninstallVanekeyAgent;
        }
        if (home.empty()) {
            std::cerr << "vanekey-companion: a notification goes to the desktop of a home: give --home\n";
            return 2;
        }
        return postNotification(home, notificationName, notificationObject, realSettings);
    }
    if (*show) {
        auto xml = settings.suiteAsPropertyList();
        if (!xml) {
            std::cerr << "vanekey-companion: the settings file cannot be read or written out\n";
            return 1;
        }
        std::cout << *xml;
        return 0;
    }
    return 2;
}

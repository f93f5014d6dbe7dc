// Plays the companion app's part on the shared settings file, from a process of its own: lists
// the recorded locations, assigns input sources to them, sets the per-application and browser
// settings, and prints the suite. Its writes merge with the agent's under the same file lock.
#include <CLI/CLI.hpp>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "Bus/NotificationBus.h"
#include "Companion/CompanionSettings.h"
#include "Companion/Protocol.h"
#include "Store/PreferencesFile.h"
#include "tools/RealDesktop.h"

namespace {

namespace fs = std::filesystem;

std::string_view listKey(const std::string& edition) {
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
    return CLI::Validator(
        [what = std::move(what)](std::string& value) -> std::string {
            return value.empty() ? what + " must not be empty" : std::string();
        },
        "");
}

// Posts as the companion does (delivered at once), on the session bus, to the processes of
// the desktop with this home. 0 when the bus took it, 1 when there is no bus to take it.
int postNotification(const fs::path& home, const std::string& name, const std::optional<std::string>& object) {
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
    std::cout << "posted " << name << (object ? " (object " + *object + ")" : std::string()) << " to the desktop of "
              << home.string() << '\n';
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
                                      "(default: $HOME)");
    auto* fileOption = cli.add_option("--file", file, "the settings file itself");
    homeOption->excludes(fileOption);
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
    auto* remove = cli.add_subcommand("remove", "ask the agent to remove itself (the companion is uninstalled)");

    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Help is not a failure; wrong words are a usage error, as with the agent's program.
        int status = cli.exit(error);
        return status == 0 ? 0 : 2;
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
        home = realdesktop::home();
        file = realdesktop::settingsFile(companion::suiteName).string();
    }
    if (home.empty() && file.empty()) {
        const char* envHome = std::getenv("HOME");
        if (envHome == nullptr || *envHome == '\0') {
            std::cerr << "vanekey-companion: give --home or --file\n";
            return 2;
        }
        home = envHome;
        std::cerr << "vanekey-companion: using the home folder " << home << " (--home names another)\n";
    }
    if (!home.empty()) {
        std::error_code error;
        if (!fs::is_directory(home, error)) {
            std::cerr << "vanekey-companion: the home folder " << home << " does not exist"
                      << " (the agent's console prints the one it uses)\n";
            return 2;
        }
    }
    companion::CompanionSettings settings(file.empty() ? store::suiteFilePath(home, companion::suiteName)
                                                       : std::filesystem::path(file));

    if (*locations) {
        std::cout << listName(listKey(edition)) << ":\n" << settings.locationTable(listKey(edition));
        return 0;
    }
    if (*assign) {
        auto key = listKey(edition);
        auto result = settings.assignInputID(key, position, inputSource);
        if (result == companion::CompanionResult::noSuchRecord) {
            std::size_t count = settings.recordCount(key);
            std::cerr << "vanekey-companion: no record at position " << position << " in " << listName(key) << "; ";
            if (count == 0) {
                std::cerr << "it holds no records\n";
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
        return postNotification(home, notificationName, notificationObject);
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

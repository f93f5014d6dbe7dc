// Plays the companion app's part on the shared settings file, from a process of its own: lists
// the recorded locations, assigns input sources to them, sets the per-application and browser
// settings, and prints the suite. Its writes merge with the agent's under the same file lock.
#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>

#include "Companion/CompanionSettings.h"
#include "Sim/PreferencesFile.h"

namespace {

std::string_view listKey(const std::string& edition) {
    return edition == "store" ? companion::keys::storeLocationList : companion::keys::directLocationList;
}

// 0 done, 1 refused (what was wrong goes to standard error), 2 wrong words.
int report(companion::CompanionResult result) {
    if (result == companion::CompanionResult::done) return 0;
    std::cerr << "vanekey-companion: " << companion::describe(result) << '\n';
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App cli{"Plays the Vanekey companion app's part on the shared settings of a (simulated) home.",
                 "vanekey-companion"};
    std::string home;
    std::string file;
    auto* homeOption = cli.add_option("--home", home, "the home folder that holds the settings");
    auto* fileOption = cli.add_option("--file", file, "the settings file itself");
    homeOption->excludes(fileOption);
    cli.require_subcommand(1, 1);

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
    assign->add_option("INPUT_ID", inputSource, "an input source identifier, e.g. com.apple.keylayout.ABC")->required();
    addEdition(assign);

    std::string bundle;
    std::string state;
    auto* force = cli.add_subcommand("force-english", "type punctuation with ABC in an application, or stop");
    force->add_option("BUNDLE_ID", bundle)->required();
    force->add_option("STATE", state)->required()->check(CLI::IsMember({"on", "off"}));

    auto* browser = cli.add_subcommand("browser-address", "the address-bar shortcut selects ABC, or not");
    browser->add_option("STATE", state)->required()->check(CLI::IsMember({"on", "off"}));

    auto* show = cli.add_subcommand("show", "print the whole suite");

    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Help is not a failure; wrong words are a usage error, as with the agent's program.
        int status = cli.exit(error);
        return status == 0 ? 0 : 2;
    }

    if (home.empty() && file.empty()) {
        const char* envHome = std::getenv("HOME");
        if (envHome == nullptr) {
            std::cerr << "vanekey-companion: give --home or --file\n";
            return 2;
        }
        home = envHome;
    }
    companion::CompanionSettings settings(file.empty() ? sim::suiteFilePath(home, companion::suiteName)
                                                       : std::filesystem::path(file));

    if (*locations) {
        std::cout << settings.locationTable(listKey(edition));
        return 0;
    }
    if (*assign) return report(settings.assignInputID(listKey(edition), position, inputSource));
    if (*force) return report(settings.setForceEnglishSymbols(bundle, state == "on"));
    if (*browser) return report(settings.setBrowserAddressShortcut(state == "on"));
    if (*show) {
        std::cout << settings.describeSuite();
        return 0;
    }
    return 2;
}

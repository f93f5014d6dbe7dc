// The program's application main on the simulated desktop: parses the command line, builds the
// desktop around the agent's bundle and runs a scenario or the live console, or writes a
// picture of the permission window as the agent shows it.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Application.h"
#include "Sim/Desktop.h"
#include "Sim/Scenario.h"
#include "Sim/SimApplication.h"
#include "Sim/SimBundles.h"
#include "Sim/SimUI.h"
#include "Sim/SimWorkspace.h"
#include "Sim/WindowSnapshot.h"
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

constexpr const char* kPermissionNames = "accessibility, full-disk, screen-recording";

std::optional<QXPermissionAuthType> permissionNamed(std::string_view name) {
    if (name == "accessibility") return QXPermissionAuthType::accessibility;
    if (name == "full-disk") return QXPermissionAuthType::fullDisk;
    if (name == "screen-recording") return QXPermissionAuthType::screenCapture;
    return std::nullopt;
}

std::string trimmed(std::string_view text) {
    auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!text.empty() && isSpace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && isSpace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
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

// A request from the options, or the reason it cannot be one.
std::optional<SnapshotRequest> snapshotRequest(const std::string& file, const std::string& language,
                                               const std::string& appearance,
                                               const std::optional<std::string>& permissions, const fs::path& bundle,
                                               std::string& error) {
    SnapshotRequest request;
    std::string extension = fs::path(file).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension != ".png" || fs::path(file).stem().empty()) {
        error = "--snapshot: expected a file name ending in .png, got \"" + file + "\"";
        return std::nullopt;
    }
    std::error_code ignored;
    request.file = fs::absolute(file, ignored);
    fs::path folder = request.file.parent_path();
    if (!fs::is_directory(folder, ignored)) {
        error = "--snapshot: the folder " + folder.string() + " does not exist";
        return std::nullopt;
    }
    if (fs::is_directory(request.file, ignored)) {
        error = "--snapshot: " + request.file.string() + " is a folder";
        return std::nullopt;
    }

    auto languages = bundleLanguages(bundle);
    if (std::find(languages.begin(), languages.end(), language) == languages.end()) {
        error = "--language: the agent has no texts in \"" + language + "\"; it has: " + joined(languages);
        return std::nullopt;
    }
    request.language = language;

    if (appearance != "light" && appearance != "dark") {
        error = "--appearance: expected light or dark, got \"" + appearance + "\"";
        return std::nullopt;
    }
    request.appearance = appearance == "dark" ? platform::Appearance::darkAqua : platform::Appearance::aqua;

    if (permissions) {
        std::vector<QXPermissionAuthType> kinds;
        std::stringstream items(*permissions);
        std::string item;
        while (std::getline(items, item, ',')) {
            std::string name = trimmed(item);
            auto kind = permissionNamed(name);
            if (!kind) {
                error = "--permissions: \"" + name + "\" is not a permission; expected a comma-separated list of " +
                        kPermissionNames;
                return std::nullopt;
            }
            if (std::find(kinds.begin(), kinds.end(), *kind) != kinds.end()) {
                error = "--permissions: \"" + name + "\" is named twice";
                return std::nullopt;
            }
            kinds.push_back(*kind);
        }
        // getline gives nothing for a trailing comma, so an empty last item is caught here.
        if (kinds.empty() || trimmed(*permissions).ends_with(",")) {
            error = std::string("--permissions: expected a comma-separated list of ") + kPermissionNames + ", got \"" +
                    *permissions + "\"";
            return std::nullopt;
        }
        request.permissions = std::move(kinds);
    }
    return request;
}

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
    desktop.workspace().launch(sim::AppSpec{std::string("cn.tarnwick.VanekeyPlus"), std::string("Vanekey"), {}, false});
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
    if (!sim::writeWindowSnapshot(*window, request.appearance, request.file, &error)) {
        std::cerr << "VanekeyAgent: " << error << '\n';
        return 1;
    }
    std::cout << "snapshot of \"" << window->title << "\" written to " << request.file.string() << '\n';
    return 0;
}
}  // namespace

int platform::applicationMain(int argc, char** argv, DelegateFactory makeDelegate) {
    CLI::App cli{
        "VanekeyAgent on the simulated desktop.\n"
        "Runs a scenario in virtual time and prints a timestamped transcript of what the agent did;\n"
        "exits 0 when every expect held, 1 when one failed (file:line and what was expected go to\n"
        "standard error), 2 when a line does not parse. --console reads the same commands from\n"
        "standard input in real time. --snapshot FILE.png writes a picture of the permission window\n"
        "instead: 0 when written, 1 when it cannot be, 2 for wrong options.",
        "VanekeyAgent"};
    std::string scenarioFile;
    bool console = false;
    std::string home;
    auto* scenarioOption =
        cli.add_option("--scenario", scenarioFile, "run this scenario file in virtual time")->check(CLI::ExistingFile);
    auto* consoleOption = cli.add_flag("--console", console, "read commands from standard input, in real time");
    scenarioOption->excludes(consoleOption);
    cli.add_option("--home", home, "the simulated user's home folder (default: a fresh temporary folder)");
    std::string snapshotFile;
    std::string language = "en";
    std::string appearance = "light";
    std::optional<std::string> permissions;
    auto* snapshotOption = cli.add_option("--snapshot", snapshotFile,
                                          "write a PNG picture of the permission window as the agent shows it: "
                                          "launched without accessibility trust, when the window comes up");
    snapshotOption->excludes(scenarioOption)->excludes(consoleOption);
    cli.add_option("--language", language, "with --snapshot: the user's language, en or zh-Hans (default en)")
        ->needs(snapshotOption);
    cli.add_option("--appearance", appearance, "with --snapshot: light (the default) or dark")->needs(snapshotOption);
    cli.add_option("--permissions", permissions,
                   std::string("with --snapshot: the window's rows, a comma-separated list of ") + kPermissionNames +
                       " (default: accessibility, the one the agent watches; the other rows have no note)")
        ->needs(snapshotOption);
    cli.footer(sim::scenarioLanguageHelp() + "\nThe language is described in docs/SCENARIOS.md.");
    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Help gives 0; every wrong command line gives 2, as a scenario line that does not parse.
        return cli.exit(error) == 0 ? 0 : 2;
    }
    if (!snapshotOption->empty()) {
        fs::path bundle = mainBundlePath(argv[0]);
        std::string error;
        auto request = snapshotRequest(snapshotFile, language, appearance, permissions, bundle, error);
        if (!request) {
            std::cerr << "VanekeyAgent: " << error << '\n';
            return 2;
        }
        return writePermissionSnapshot(*request, bundle, home, makeDelegate);
    }
    if (scenarioFile.empty() && !console) {
        std::cerr << "VanekeyAgent: give --scenario FILE, --console or --snapshot FILE.png (see --help)\n";
        return 2;
    }

    std::string text;
    if (!console) {
        std::string error;
        auto read = sim::readScenarioFile(scenarioFile, error);
        if (!read) {
            std::cerr << "VanekeyAgent: " << error << '\n';
            return 2;
        }
        text = std::move(*read);
    }

    sim::DesktopOptions options;
    options.clock = console ? sim::ClockKind::realClock : sim::ClockKind::virtualClock;
    options.home = home;
    options.mainBundle = mainBundlePath(argv[0]);
    sim::Desktop desktop(options);
    sim::ScenarioRunner runner(desktop, std::move(makeDelegate), std::cout);
    if (console) {
        std::cout << "Vanekey console: type scenario commands; end with Ctrl-D.\n" << std::flush;
        return runner.runConsole(STDIN_FILENO);
    }
    return runner.runText(text, scenarioFile);
}

// The program's application main on the simulated desktop: parses the command line, builds the
// desktop around the agent's bundle and runs a scenario or the live console.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "Platform/Application.h"
#include "Sim/Desktop.h"
#include "Sim/Scenario.h"

namespace {
namespace fs = std::filesystem;

// The bundle is three levels above the executable: VanekeyAgent.app/Contents/MacOS/VanekeyAgent.
fs::path mainBundlePath(const char* argv0) {
    std::error_code error;
    // The kernel's link names the running file in full, so the answer does not depend on the
    // working directory; argv0 is the fallback when the link cannot be read.
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error) executable = fs::absolute(argv0);
    // Drops the file name, MacOS and Contents: /opt/VanekeyAgent.app/Contents/MacOS/VanekeyAgent
    // gives /opt/VanekeyAgent.app.
    return executable.parent_path().parent_path().parent_path();
}
}  // namespace

int platform::applicationMain(int argc, char** argv, DelegateFactory makeDelegate) {
    CLI::App cli{
        "VanekeyAgent on the simulated desktop.\n"
        "Runs a scenario in virtual time and prints a timestamped transcript of what the agent did;\n"
        "exits 0 when every expect held, 1 when one failed (file:line and what was expected go to\n"
        "standard error), 2 when a line does not parse. --console reads the same commands from\n"
        "standard input in real time.",
        "VanekeyAgent"};
    std::string scenarioFile;
    bool console = false;
    std::string home;
    auto* scenarioOption = cli.add_option("--scenario", scenarioFile, "run this scenario file in virtual time")
                               ->check(CLI::ExistingFile);
    auto* consoleOption = cli.add_flag("--console", console, "read commands from standard input, in real time");
    // CLI11 rejects the two together, so below, a console run implies an empty scenarioFile.
    scenarioOption->excludes(consoleOption);
    cli.add_option("--home", home, "the simulated user's home folder (default: a fresh temporary folder)");
    cli.footer(sim::scenarioLanguageHelp() + "\nThe language is described in docs/SCENARIOS.md.");
    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // A request for --help also arrives here as an exception: exit prints the fitting text and
        // returns 0 for help, nonzero for a real error.
        return cli.exit(error);
    }
    // Giving neither option is no parse error to CLI11, so it is caught here.
    if (scenarioFile.empty() && !console) {
        std::cerr << "VanekeyAgent: give --scenario FILE or --console (see --help)\n";
        return 2;
    }

    std::string text;
    if (!console) {
        std::ifstream in(scenarioFile);
        // ExistingFile proved only that the file is there: one without read permission passes that
        // check and fails here, before a desktop is built.
        if (!in) {
            std::cerr << "VanekeyAgent: cannot read " << scenarioFile << '\n';
            return 2;
        }
        std::ostringstream bytes;
        bytes << in.rdbuf();
        text = bytes.str();
    }

    sim::DesktopOptions options;
    options.clock = console ? sim::ClockKind::realClock : sim::ClockKind::virtualClock;
    options.home = home;
    options.mainBundle = mainBundlePath(argv[0]);
    // The runner is given this desktop, so the desktop is declared first and destroyed last.
    sim::Desktop desktop(options);
    sim::ScenarioRunner runner(desktop, std::move(makeDelegate), std::cout);
    if (console) {
        std::cout << "Vanekey console: type scenario commands; end with Ctrl-D.\n" << std::flush;
        return runner.runConsole(STDIN_FILENO);
    }
    return runner.runText(text, scenarioFile);
}

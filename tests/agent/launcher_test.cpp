// The program's command line and its own folders: a home that cannot be one, the temporary home
// on the signals that end the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include "support/ChildProcess.h"
#include "support/TestFiles.h"

namespace {

namespace fs = std::filesystem;

TEST(LauncherHome, AHomeThatCannotBeAFolderIsRefusedWithStatusTwo) {
    testing_support::ScratchFolder scratch("launcher");
    testing_support::writeBytes(scratch.path() / "file", "x");
    const std::string cases[] = {
        (scratch.path() / "file").string(),
        (scratch.path() / "file" / "under").string(),
        "/proc/self/no-such/home",
        (scratch.path() / std::string(300, 'a')).string(),
    };
    const std::string noCompanion = std::string(VANEKEY_EXAMPLES_DIR) + "/no-companion.scenario";
    for (const auto& home : cases) {
        testing_support::ChildProcess program({VANEKEY_AGENT_EXECUTABLE, "--scenario", noCompanion, "--home", home},
                                              scratch.path() / "errors.txt");
        ASSERT_TRUE(program.started());
        program.readToEnd();
        EXPECT_EQ(program.wait(), 2) << home;
        auto errors = testing_support::readBytes(scratch.path() / "errors.txt");
        EXPECT_NE(errors.find("--home: cannot use " + home + " as the home folder"), std::string::npos) << errors;
        EXPECT_TRUE(program.output().empty()) << "nothing ran";
    }
}

TEST(LauncherHome, TheTemporaryHomeGoesWhenTheProgramIsEndedBySignal) {
    testing_support::ScratchFolder scratch("launcher");
    // A closed terminal (SIGHUP) and Ctrl-\ (SIGQUIT) too; SIGQUIT's core is not wanted here.
    rlimit savedCore{};
    ::getrlimit(RLIMIT_CORE, &savedCore);
    rlimit noCore{0, savedCore.rlim_max};
    ::setrlimit(RLIMIT_CORE, &noCore);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        testing_support::ChildProcess program({VANEKEY_AGENT_EXECUTABLE, "--console"}, scratch.path() / "errors.txt");
        ASSERT_TRUE(program.started());
        program.send("companion launch\nagent launch\n");
        ASSERT_TRUE(program.readUntil("agent launches")) << program.output();
        auto at = program.output().find("Home folder: ") + 13;
        fs::path home = program.output().substr(at, program.output().find('\n', at) - at);
        ASSERT_TRUE(fs::is_directory(home)) << home;
        program.signal(signal);
        EXPECT_EQ(program.wait(), 128 + signal) << "the program ends by the signal";
        EXPECT_FALSE(fs::exists(home)) << home;
    }
    ::setrlimit(RLIMIT_CORE, &savedCore);
}

// The links in bin/ run both programs, from any folder: the agent finds its bundle through
// the link.
TEST(LauncherLinks, TheBinFolderRunsBothPrograms) {
    testing_support::ScratchFolder scratch("launcher");
    const std::string noCompanion = std::string(VANEKEY_EXAMPLES_DIR) + "/no-companion.scenario";
    testing_support::ChildProcess agent({std::string(VANEKEY_BIN_DIR) + "/VanekeyAgent", "--scenario", noCompanion},
                                        scratch.path() / "errors.txt");
    agent.readToEnd();
    EXPECT_EQ(agent.wait(), 0) << testing_support::readBytes(scratch.path() / "errors.txt");
    EXPECT_NE(agent.output().find("✓ agent terminated"), std::string::npos) << agent.output();
    testing_support::ChildProcess tool(
        {std::string(VANEKEY_BIN_DIR) + "/vanekey-companion", "locations", "--home", scratch.path().string()},
        scratch.path() / "errors.txt");
    tool.readToEnd();
    EXPECT_EQ(tool.wait(), 0) << testing_support::readBytes(scratch.path() / "errors.txt");
    EXPECT_NE(tool.output().find("holds no records"), std::string::npos) << tool.output();
}

// The folders it makes for --home are the user's alone, whatever the umask.
TEST(LauncherHome, AHomeItMakesIsTheUsersAloneWhateverTheUmask) {
    testing_support::ScratchFolder scratch("launcher");
    const fs::path home = scratch.path() / "made" / "home";
    const std::string noCompanion = std::string(VANEKEY_EXAMPLES_DIR) + "/no-companion.scenario";
    mode_t saved = ::umask(0);
    testing_support::ChildProcess program(
        {VANEKEY_AGENT_EXECUTABLE, "--scenario", noCompanion, "--home", home.string()}, scratch.path() / "errors.txt");
    ::umask(saved);
    ASSERT_TRUE(program.started());
    program.readToEnd();
    EXPECT_EQ(program.wait(), 0) << testing_support::readBytes(scratch.path() / "errors.txt");
    for (const auto& made : {home.parent_path(), home}) {
        EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
    }
}

}  // namespace

namespace {

TEST(LauncherConsole, RunsAScenarioFileFirstThenStandardInput) {
    testing_support::ScratchFolder scratch("launcher");
    struct Case {
        std::string name;
        std::string file;
        std::string typed;
        int status;
        std::vector<std::string> output;
    };
    const Case cases[] = {
        {"both run",
         "companion launch\nagent launch\n",
         "expect agent running\n",
         0,
         {"> agent launch", "> expect agent running", "✓ agent running"}},
        {"a failure in the file counts at the end",
         "expect agent running\n",
         "companion launch\n",
         1,
         {"✗ expected agent running", "> companion launch"}},
        {"a file that does not parse starts nothing", "wiat 1s\n", "companion launch\n", 2, {}},
    };
    for (const auto& c : cases) {
        testing_support::writeBytes(scratch.path() / "first.scenario", c.file);
        testing_support::ChildProcess program(
            {VANEKEY_AGENT_EXECUTABLE, "--console", "--scenario", (scratch.path() / "first.scenario").string()},
            scratch.path() / "errors.txt");
        program.send(c.typed);
        program.closeInput();
        program.readToEnd();
        EXPECT_EQ(program.wait(), c.status) << c.name;
        for (const auto& text : c.output) {
            EXPECT_NE(program.output().find(text), std::string::npos) << c.name << ": " << program.output();
        }
        if (c.status == 2) {
            EXPECT_EQ(program.output().find("> companion launch"), std::string::npos) << program.output();
        }
    }
}

// The console on a terminal (a pseudo-terminal here): lines are edited with libedit, the
// history brings back the line before, and the typed line is replaced by the transcript's.
TEST(LauncherConsole, OnATerminalLinesAreEditedWithHistory) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    std::string terminal = ::ptsname(master);
    std::vector<std::string> arguments{VANEKEY_AGENT_EXECUTABLE, "--console"};
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, terminal.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string term = "TERM=xterm";
    std::vector<char*> envp{term.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    std::string output;
    auto readUntil = [&](std::string_view text) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (output.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd descriptor{master, POLLIN, 0};
            if (::poll(&descriptor, 1, 100) <= 0) continue;
            char chunk[4096];
            ssize_t got = ::read(master, chunk, sizeof chunk);
            if (got <= 0) break;
            output.append(chunk, static_cast<std::size_t>(got));
        }
        return output.find(text) != std::string::npos;
    };
    auto type = [&](std::string_view keys) {
        ASSERT_EQ(::write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    };

    ASSERT_TRUE(readUntil("Home folder: ")) << output;
    type("companion launch\r");
    ASSERT_TRUE(readUntil("] > companion launch")) << output;
    // A typing mistake mended with the cursor keys: "agent lanch", left twice, "u".
    type("agent lanch\x1b[D\x1b[D\x1b[Du\r");
    ASSERT_TRUE(readUntil("] > agent launch")) << output;
    // The line before, from the history: a second launch while the agent runs is refused.
    type("\x1b[A\r");
    ASSERT_TRUE(readUntil("agent launch refused")) << output;
    // The typed line is taken off the screen before the transcript prints it with its time.
    auto typed = output.rfind("> companion launch\r\n", output.find("] > companion launch"));
    ASSERT_NE(typed, std::string::npos) << output;
    const std::string erase = "\x1b[1A\r\x1b[2K";
    EXPECT_EQ(output.compare(typed + 20, erase.size(), erase), 0) << output.substr(typed);
    // Tab completes commands, their forms and the bundle identifiers of running applications.
    type("app launch com.apple.TextEdit --name TextEdit\r");
    ASSERT_TRUE(readUntil("] > app launch com.apple.TextEdit")) << output;
    type("app fr\tcom.apple.Te\t\r");
    ASSERT_TRUE(readUntil("] > app front com.apple.TextEdit\r\n")) << output;
    // status tells what the agent's own state holds too.
    type("status\r");
    ASSERT_TRUE(readUntil("set-up mode         off")) << output;
    // Ctrl-D typed while the terminal is between two lines (libedit leaves raw mode then) is
    // taken by the terminal as the end of a line that never comes: type it until it ends.
    int status = 0;
    pid_t ended = 0;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         ended == 0 && std::chrono::steady_clock::now() < deadline;) {
        type("\x04");
        for (int i = 0; i < 20 && ended == 0; ++i) {
            ended = ::waitpid(pid, &status, WNOHANG);
            if (ended == 0) ::usleep(10'000);
        }
    }
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_EQ(ended, pid) << "ends at Ctrl-D: " << output;
    EXPECT_TRUE(WIFEXITED(status)) << "ends at Ctrl-D";
    EXPECT_EQ(WEXITSTATUS(status), 2) << "the refused launch counts";
    ::close(master);
}

}  // namespace

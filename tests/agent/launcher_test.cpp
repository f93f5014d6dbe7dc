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

// Each path fails for a different reason: a plain file stands there, a plain file stands where a
// parent folder should be, /proc does not let folders be made, and a name of 300 characters is
// over the usual limit of 255 for one path component.
TEST(LauncherHome, AHomeThatCannotBeAFolderIsRefusedWithStatusTwo) {
    testing_support::ScratchFolder scratch("launcher");
    testing_support::writeBytes(scratch.path() / "file", "x");
    const std::string cases[] = {
        (scratch.path() / "file").string(),
        (scratch.path() / "file" / "under").string(),
        "/proc/self/no-such/home",
        (scratch.path() / std::string(300, 'a')).string(),
    };
    // The scenario itself is a valid one, so status 2 and the empty output come from the home
    // folder and not from the script.
    const std::string noCompanion = std::string(VANEKEY_EXAMPLES_DIR) + "/no-companion.scenario";
    for (const auto& home : cases) {
        testing_support::ChildProcess program({VANEKEY_AGENT_EXECUTABLE, "--scenario", noCompanion, "--home", home},
                                              scratch.path() / "errors.txt");
        ASSERT_TRUE(program.started());
        // The output is read to its end before waiting, so the child cannot stall on output that
        // no one takes while the test waits for its exit.
        program.readToEnd();
        EXPECT_EQ(program.wait(), 2) << home;
        auto errors = testing_support::readBytes(scratch.path() / "errors.txt");
        // The message must name the option and repeat the path as it was given, so the user can
        // see which argument was refused.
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

// The order is proved by the first case: the typed line expects a running agent, which holds only
// if the file's launch lines have already run.
TEST(LauncherConsole, RunsAScenarioFileFirstThenStandardInput) {
    testing_support::ScratchFolder scratch("launcher");
    struct Case {
        std::string name;
        std::string file;
        std::string typed;
        int status;
        std::vector<std::string> output;
    };
    // A failed expectation in the file does not stop the typed lines from running, but it still
    // makes the final status 1. A file with a misspelt command gives status 2 before any command
    // runs, its own or a typed one.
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
        // Closing the input gives the console its end of file. Without it the program would go on
        // waiting for lines and readToEnd() would not return.
        program.closeInput();
        program.readToEnd();
        EXPECT_EQ(program.wait(), c.status) << c.name;
        for (const auto& text : c.output) {
            EXPECT_NE(program.output().find(text), std::string::npos) << c.name << ": " << program.output();
        }
        // The list of expected texts is empty for this case, so the loop above checks nothing;
        // this is the check that the typed line did not run.
        if (c.status == 2) {
            EXPECT_EQ(program.output().find("> companion launch"), std::string::npos) << program.output();
        }
    }
}

// The console on a terminal (a pseudo-terminal here): lines are edited with libedit, the
// history brings back the line before, lines typed while a command prints are all kept, Tab
// completes from the desktop the lines before made, and Ctrl-D ends the session.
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
    // Each text is looked for after the one found before.
    std::size_t seen = 0;
    auto readUntil = [&](std::string_view text) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (output.find(text, seen) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd descriptor{master, POLLIN, 0};
            if (::poll(&descriptor, 1, 100) <= 0) continue;
            char chunk[4096];
            ssize_t got = ::read(master, chunk, sizeof chunk);
            if (got <= 0) break;
            output.append(chunk, static_cast<std::size_t>(got));
        }
        auto found = output.find(text, seen);
        if (found == std::string::npos) return false;
        seen = found + text.size();
        return true;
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
    // Lines typed ahead while a command still prints: every line printed stays, none is
    // redrawn from above.
    type("app launch com.apple.TextEdit --name TextEdit --front\r");
    ASSERT_TRUE(readUntil("] > app launch com.apple.TextEdit")) << output;
    type("type abc --interval 300ms\r");
    ASSERT_TRUE(readUntil("] > type abc")) << output;
    type("expect agent running\rexpect agent running\r");
    ASSERT_TRUE(readUntil("\"c\"  (with")) << output;
    ASSERT_TRUE(readUntil("✓ agent running")) << output;
    for (const char* kept : {"\"a\"  (with", "\"b\"  (with", "\"c\"  (with"}) {
        EXPECT_NE(output.find(kept), std::string::npos) << kept << " in " << output;
    }
    EXPECT_EQ(output.find("\x1b[1A"), std::string::npos) << "moved up over printed lines: " << output;
    // Tab completes commands and their forms; after a command, the bundle identifiers of the
    // applications the lines before launched, typed at once after the launch.
    type("app launch com.apple.Notes --name Notes\rapp fr\tcom.apple.No\t\r");
    ASSERT_TRUE(readUntil("] > app front com.apple.Notes")) << output;
    // After a command of forms only its forms: "agent l" completes to launch, not to an
    // identifier that starts the same way.
    type("app launch lx.test --name L\ragent l\t\r");
    ASSERT_TRUE(readUntil("] > agent launch")) << output;
    // status tells what the agent's own state holds too.
    type("status\r");
    ASSERT_TRUE(readUntil("set-up mode         off")) << output;
    // Ctrl-D once, at once after a line, while the terminal may be between two lines: it ends.
    type("status\r\x04");
    int status = 0;
    pid_t ended = 0;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         ended == 0 && std::chrono::steady_clock::now() < deadline;) {
        readUntil("\x01never printed");
        ended = ::waitpid(pid, &status, WNOHANG);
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

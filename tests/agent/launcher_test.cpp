// The program's command line and its own folders: a home that cannot be one, the temporary home
// on the signals that end the program.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "support/ChildProcess.h"
#include "support/TestFiles.h"

namespace {

namespace fs = std::filesystem;

struct Scratch {
    fs::path path;
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "launcher-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

TEST(LauncherHome, AHomeThatCannotBeAFolderIsRefusedWithStatusTwo) {
    Scratch scratch;
    testing_support::writeBytes(scratch.path / "file", "x");
    const std::string cases[] = {
        (scratch.path / "file").string(),
        (scratch.path / "file" / "under").string(),
        "/proc/self/no-such/home",
        (scratch.path / std::string(300, 'a')).string(),
    };
    for (const auto& home : cases) {
        testing_support::ChildProcess program(
            {VANEKEY_AGENT_EXECUTABLE, "--scenario", VANEKEY_EXAMPLES_DIR "/no-companion.scenario", "--home", home},
            scratch.path / "errors.txt");
        ASSERT_TRUE(program.started());
        program.readToEnd();
        EXPECT_EQ(program.wait(), 2) << home;
        auto errors = testing_support::readBytes(scratch.path / "errors.txt");
        EXPECT_NE(errors.find("--home: cannot use " + home + " as the home folder"), std::string::npos) << errors;
        EXPECT_TRUE(program.output().empty()) << "nothing ran";
    }
}

TEST(LauncherHome, TheTemporaryHomeGoesWhenTheProgramIsEndedBySignal) {
    Scratch scratch;
    for (int signal : {SIGTERM, SIGINT}) {
        testing_support::ChildProcess program({VANEKEY_AGENT_EXECUTABLE, "--console"}, scratch.path / "errors.txt");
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
}

}  // namespace

// The Linux backend's values of the start-up and the end: a problem said as one line, and the
// note of an engine set aside for a forced key, kept, replaced, removed and taken back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Linux/AtspiElement.h"
#include "Linux/Problem.h"
#include "Linux/SetAsideEngineNote.h"

namespace {

namespace fs = std::filesystem;
using linuxdesktop::Problem;
using linuxdesktop::SetAsideEngineNote;

TEST(Problem, SaysWhatFailedAndWhatToDoInOneLine) {
    struct Case {
        Problem problem;
        const char* line;
    };
    const Case cases[] = {
        {{"no session bus: DBUS_SESSION_BUS_ADDRESS is not set", "start the agent inside your session"},
         "no session bus: DBUS_SESSION_BUS_ADDRESS is not set. Start the agent inside your session"},
        {{"no IBus: it does not answer", ""}, "no IBus: it does not answer"},
        {linuxdesktop::services::noDisplay("DISPLAY is not set"),
         "no X display: DISPLAY is not set. The agent needs an X11 session (or Xvfb, package xvfb)"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.problem.message(), c.line);
}

class SetAsideNote : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vanekey-note-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { fs::remove_all(folder_); }
    std::string written() const {
        std::ifstream file(path());
        std::string line;
        std::getline(file, line);
        return line;
    }
    // In a folder the note makes itself, private to the user.
    fs::path path() const { return folder_ / "vanekey" / "set-aside-engine"; }

    fs::path folder_;
};

TEST_F(SetAsideNote, TheLastRequestIsWhatTheFileSays) {
    SetAsideEngineNote note(path());
    note.keep("libpinyin");
    note.flush();
    EXPECT_EQ(written(), "libpinyin");
    EXPECT_EQ(fs::status(path().parent_path()).permissions(), fs::perms::owner_all);
    note.keep("rime");
    note.keep("anthy");
    note.flush();
    EXPECT_EQ(written(), "anthy");
    note.clear();
    note.flush();
    EXPECT_FALSE(fs::exists(path()));
    // A name longer than the note holds is not noted at all, rather than cut.
    note.keep(std::string(200, 'x'));
    note.flush();
    EXPECT_FALSE(fs::exists(path()));
}

TEST_F(SetAsideNote, ASuccessorTakesWhatAnEarlierAgentLeftAndOnlyOnce) {
    {
        SetAsideEngineNote killed(path());
        killed.keep("libpinyin");
        killed.flush();
    }
    SetAsideEngineNote successor(path());
    EXPECT_EQ(successor.take(), "libpinyin");
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_EQ(successor.take(), std::nullopt);
}

TEST(SetAsideNoteWithoutRuntimeFolder, KeepsNothing) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string kept = saved != nullptr ? saved : "";
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_TRUE(SetAsideEngineNote::defaultPath().empty());
    setenv("XDG_RUNTIME_DIR", "relative/folder", 1);
    EXPECT_TRUE(SetAsideEngineNote::defaultPath().empty());
    if (saved != nullptr) setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);
    SetAsideEngineNote note{fs::path()};
    note.keep("libpinyin");
    note.flush();
    EXPECT_EQ(note.take(), std::nullopt);
}

// An application that let a call time out is left alone, and asked again once it answers.
TEST(SilentPeers, APeerThatTimedOutIsLeftAloneUntilItAnswers) {
    linuxdesktop::atspi::SilentPeers peers;
    EXPECT_FALSE(peers.isSilent(":1.7"));
    peers.noteSilent(":1.7");
    EXPECT_TRUE(peers.isSilent(":1.7"));
    EXPECT_FALSE(peers.isSilent(":1.8"));
    peers.noteAnswered(":1.7");
    EXPECT_FALSE(peers.isSilent(":1.7"));
}

}  // namespace

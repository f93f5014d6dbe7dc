// The life the companion controls, for real: its name on the session bus, its quit request,
// and self-removal through pkexec (a stand-in first on PATH that records what it was asked);
// and each way the agent ends, said in one line with its status.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DesktopHarness.h"

namespace desktoptest {
namespace {

class CompanionLifecycle : public DesktopTest {};

// The companion watch looks every 5 s; this bound only stops a test whose agent never ends.
constexpr auto kWatchWait = 12s;

// Whether the agent said it ends for `reason` (its whole output is there once it has ended).
bool saidItEnds(Process& agent, const std::string& reason) {
    return agent
        .waitForLine([&](const std::string& line) { return line.find("ends: " + reason) != std::string::npos; }, 1s, 0,
                     true)
        .has_value();
}

TEST_F(CompanionLifecycle, AgentEndsWhenTheCompanionsNameLeavesTheBus) {
    for (const char* edition : {"direct", "store"}) {
        SCOPED_TRACE(edition);
        companion_ = startCompanion(edition);
        agent_ = startAgent();
        companion_->signal(SIGTERM);
        ASSERT_TRUE(companion_->waitForExit(5s)) << transcripts();
        EXPECT_EQ(agent_->waitForExit(kWatchWait), 0) << transcripts();
        EXPECT_TRUE(saidItEnds(*agent_, "the companion quit")) << transcripts();
    }
}

TEST_F(CompanionLifecycle, QuitRequestEndsTheAgentWhileTheCompanionRuns) {
    companion_ = startCompanion();
    agent_ = startAgent();
    // Another notification leaves it running; the quit request ends it. The companion still owns
    // its name, so nothing but the request can end the agent here.
    const auto posted = companion({"setup", "on"});
    ASSERT_EQ(posted.status, 0);
    // It names what the user set: the session's agent and its settings file, not a home folder.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    ASSERT_NE(config, nullptr);
    EXPECT_NE(posted.output.find("to this session's agent (settings " + std::string(config) + "/vanekey/"),
              std::string::npos)
        << posted.output;
    EXPECT_FALSE(agent_->waitForExit(1s)) << transcripts();
    ASSERT_EQ(companion({"quit"}).status, 0);
    EXPECT_EQ(agent_->waitForExit(kEffectWait), 0) << transcripts();
    EXPECT_TRUE(saidItEnds(*agent_, "the companion asked the agent to quit")) << transcripts();
    EXPECT_TRUE(companion_->running());
}

// An autostart entry beside an enabled user unit starts two agents: the second says so and ends,
// and the first goes on serving the session.
TEST_F(CompanionLifecycle, ASecondAgentEndsAndLeavesTheFirstRunning) {
    companion_ = startCompanion();
    agent_ = startAgent();
    Process second(std::vector<std::string>{agentProgram()});
    EXPECT_EQ(second.waitForExit(kEffectWait), 0) << second.transcript();
    EXPECT_TRUE(second.waitForLine(
        [](const std::string& line) { return line.find("another agent already runs") != std::string::npos; }, 1s, 0,
        true))
        << second.transcript();
    EXPECT_TRUE(agent_->running()) << transcripts();
}

TEST_F(CompanionLifecycle, AgentWithoutItsCompanionWaitsItsTimeAndEndsSayingWhy) {
    agent_ = std::make_unique<Process>(std::vector<std::string>{agentProgram(), "--companion-wait", "1"});
    EXPECT_EQ(agent_->waitForExit(kWatchWait), 0) << transcripts();
    EXPECT_TRUE(agent_->waitForLine(
        [](const std::string& line) { return line == "vanekey-agent: waiting up to 1 s for the companion to start"; },
        1s, 0, true))
        << transcripts();
    EXPECT_TRUE(saidItEnds(*agent_, "no companion runs")) << transcripts();
}

// At login the agent's autostart may come before the companion's.
TEST_F(CompanionLifecycle, AgentStartedBeforeItsCompanionServesItOnceItComes) {
    agent_ = std::make_unique<Process>(std::vector<std::string>{agentProgram()});
    ASSERT_TRUE(agent_->waitForLine(
        [](const std::string& line) { return line.find("waiting up to") != std::string::npos; }, kEffectWait, 0, true))
        << transcripts();
    companion_ = startCompanion();
    EXPECT_TRUE(agent_->waitForLine([](const std::string& line) { return line == "vanekey-agent: ready"; }, kEffectWait,
                                    0, true))
        << transcripts();
    ASSERT_EQ(companion({"quit"}).status, 0);
    EXPECT_EQ(agent_->waitForExit(kEffectWait), 0) << transcripts();
}

// SIGTERM and SIGINT end the agent in each state it can be in, with the reason, the user's input
// method given back (the orderly end) when the main loop answers.
TEST_F(CompanionLifecycle, SignalsEndTheAgentInEveryStateSayingWhich) {
    struct SignalCase {
        const char* state;
        int signal;
        const char* name;
    };
    const SignalCase cases[] = {
        {"serving", SIGTERM, "SIGTERM"},
        {"serving", SIGINT, "SIGINT"},
        {"waiting for its companion", SIGTERM, "SIGTERM"},
    };
    for (const SignalCase& c : cases) {
        SCOPED_TRACE(std::string(c.state) + " " + c.name);
        const bool isServing = std::string(c.state) == "serving";
        if (isServing) {
            companion_ = startCompanion();
            agent_ = startAgent();
        } else {
            agent_ = std::make_unique<Process>(std::vector<std::string>{agentProgram()});
            ASSERT_TRUE(agent_->waitForLine(
                [](const std::string& line) { return line.find("waiting up to") != std::string::npos; }, kEffectWait, 0,
                true))
                << transcripts();
        }
        agent_->signal(c.signal);
        EXPECT_EQ(agent_->waitForExit(kEffectWait), 0) << transcripts();
        EXPECT_TRUE(saidItEnds(*agent_, std::string("ended by ") + c.name)) << transcripts();
        agent_.reset();
        companion_.reset();
    }
}

// An X server that goes away takes the agent with it, with a failure status (a service was
// lost) and its reason. A display of the test's own, so that the session's stays.
TEST_F(CompanionLifecycle, TheXServerGoneEndsTheAgentWithAFailure) {
    Process server(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"});
    auto number = server.waitForLine([](const std::string& line) { return !line.empty(); }, kEffectWait);
    ASSERT_TRUE(number) << server.transcript();
    companion_ = startCompanion();
    agent_ = startAgent({{"DISPLAY", ":" + number->line}, {"XAUTHORITY", ""}});
    server.signal(SIGKILL);
    EXPECT_EQ(agent_->waitForExit(kEffectWait), 1) << transcripts();
    EXPECT_TRUE(saidItEnds(*agent_, "the X server went away")) << transcripts();
}

// A pkexec of our own, first on PATH: it writes its arguments, one a line, and then either
// answers as a confirmed prompt (exit 0) or as a dismissed one (exit 126, pkexec's own status
// and message). It never runs the command: the path is this machine's installed agent.
class Removal : public DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        char folder[] = "/tmp/vanekey-pkexec.XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        const std::string script = folder_ + "/pkexec";
        std::ofstream(script) << "#!/bin/sh\n"
                                 ": > \"$PKEXEC_RECORD\"\n"
                                 "for argument in \"$@\"; do printf '%s\\n' \"$argument\" >> \"$PKEXEC_RECORD\"; done\n"
                                 "if [ \"$PKEXEC_ANSWER\" = refuse ]; then\n"
                                 "  echo 'Error executing command as another user: Request dismissed' >&2\n"
                                 "  exit 126\n"
                                 "fi\n"
                                 "exit 0\n";
        ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::map<std::string, std::string> environment(const std::string& answer) {
        const char* path = std::getenv("PATH");
        return {{"PATH", folder_ + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
                {"PKEXEC_RECORD", folder_ + "/arguments"},
                {"PKEXEC_ANSWER", answer}};
    }
    std::string recorded() {
        std::ifstream file(folder_ + "/arguments");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // pkexec is handed rm itself with the path as its own argument, no shell between: the
    // installed bundle, an absolute path.
    static bool asksToRemoveTheInstalledBundle(const std::string& arguments) {
        std::istringstream lines(arguments);
        std::vector<std::string> words;
        for (std::string line; std::getline(lines, line);) {
            words.push_back(line);
        }
        const std::string bundle = "/lib/vanekey/VanekeyAgent.app";
        return words.size() == 4 && words[0] == "/bin/rm" && words[1] == "-rf" && words[2] == "--" &&
               words[3].front() == '/' && words[3].size() > bundle.size() &&
               words[3].compare(words[3].size() - bundle.size(), bundle.size(), bundle) == 0;
    }

    std::string folder_;
};

TEST_F(Removal, ConfirmedRemovalRunsRmThroughPkexecTellsTheCompanionAndEnds) {
    companion_ = startCompanion();
    agent_ = startAgent(environment("confirm"));
    ASSERT_EQ(companion({"remove"}).status, 0);
    EXPECT_TRUE(companion_->waitForLine(
        [](const std::string& line) { return line.find("UninstallVanekeyAgentDidRemove") != std::string::npos; },
        kEffectWait))
        << transcripts();
    EXPECT_EQ(agent_->waitForExit(kEffectWait), 0) << transcripts();
    EXPECT_TRUE(asksToRemoveTheInstalledBundle(recorded())) << recorded();
}

TEST_F(Removal, DismissedPromptLeavesTheAgentRunningAndSaysSo) {
    companion_ = startCompanion();
    agent_ = startAgent(environment("refuse"));
    ASSERT_EQ(companion({"remove"}).status, 0);
    EXPECT_TRUE(agent_->waitForLine(
        [](const std::string& line) { return line.find("❌ 删除失败：") != std::string::npos; }, kEffectWait))
        << transcripts();
    EXPECT_TRUE(asksToRemoveTheInstalledBundle(recorded())) << recorded();
    EXPECT_TRUE(agent_->running()) << transcripts();
    for (const auto& line : companion_->lines()) {
        EXPECT_EQ(line.find("UninstallVanekeyAgentDidRemove"), std::string::npos) << line;
    }
    // Still serving: the quit request ends it.
    ASSERT_EQ(companion({"quit"}).status, 0);
    EXPECT_EQ(agent_->waitForExit(kEffectWait), 0) << transcripts();
}

}  // namespace
}  // namespace desktoptest

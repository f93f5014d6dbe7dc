// A daemon that stops answering (SIGSTOP keeps its socket open and says nothing): IBus stopped
// while the agent serves costs a held key at most the call's budget, once; later keys do not
// wait for it, the agent still ends on SIGTERM, and serves again once IBus answers. An agent
// started while IBus is silent says so and ends instead of hanging.
#include <X11/keysym.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "DesktopHarness.h"

namespace desktoptest {
namespace {

constexpr const char* kForcedApp = "org.vanekey.Forced";

// This desktop's ibus-daemon, as its address file names it (other desktops run their own).
int ibusDaemonPid() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* display = std::getenv("DISPLAY");
    if (config == nullptr || display == nullptr) return -1;
    const std::string suffix = std::string("-unix-") + (display + 1);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(config) + "/ibus/bus", error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        std::ifstream file(entry.path());
        for (std::string line; std::getline(file, line);) {
            if (line.starts_with("IBUS_DAEMON_PID=")) return std::stoi(line.substr(16));
        }
    }
    return -1;
}

// Stops the daemon for its life; it answers again when it ends, whatever the test did.
class StoppedIBus {
public:
    StoppedIBus() : pid_(ibusDaemonPid()) {
        if (pid_ > 0) kill(pid_, SIGSTOP);
    }
    ~StoppedIBus() { resume(); }
    StoppedIBus(const StoppedIBus&) = delete;
    StoppedIBus& operator=(const StoppedIBus&) = delete;
    bool isStopped() const { return pid_ > 0 && !isResumed_; }
    void resume() {
        if (pid_ > 0 && !isResumed_) kill(pid_, SIGCONT);
        isResumed_ = true;
    }

private:
    int pid_;
    bool isResumed_ = false;
};

// How many lines of its standard error hold `text`, once one does (its readers may still be
// taking in what a process wrote just before it ended).
std::size_t linesContaining(Process& process, const std::string& text) {
    (void)process.waitForLine([&](const std::string& line) { return line.find(text) != std::string::npos; },
                              kEffectWait, 0, true);
    std::size_t count = 0;
    for (const auto& line : process.lines(true)) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

// Whether the process has a handler of its own for SIGTERM (SigCgt in /proc/PID/status), within
// `wait`.
bool catchesSigterm(int pid, std::chrono::milliseconds wait) {
    const auto giveUpAt = Clock::now() + wait;
    while (Clock::now() < giveUpAt) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (!line.starts_with("SigCgt:")) continue;
            const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
            if ((caught & (1ULL << (SIGTERM - 1))) != 0) return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class SilentIBus : public DesktopTest {};

TEST_F(SilentIBus, AnAgentStartedWhileIBusIsSilentSaysSoAndEnds) {
    companion_ = startCompanion();
    StoppedIBus stopped;
    ASSERT_TRUE(stopped.isStopped());
    agent_ = std::make_unique<Process>(std::vector<std::string>{agentProgram()});
    EXPECT_EQ(agent_->waitForExit(2 * kEffectWait), 2) << transcripts();
    EXPECT_EQ(linesContaining(*agent_, "ends: no IBus"), 1U) << transcripts();
    EXPECT_EQ(linesContaining(*agent_, "did not answer"), 1U) << transcripts();
}

// Whatever the start-up check is waiting for when the signal comes, the agent ends with it.
TEST_F(SilentIBus, SigtermEndsAnAgentWhoseStartUpWaitsForIBus) {
    companion_ = startCompanion();
    StoppedIBus stopped;
    ASSERT_TRUE(stopped.isStopped());
    agent_ = std::make_unique<Process>(std::vector<std::string>{agentProgram()});
    // Once the agent catches SIGTERM, it is in its start-up: before, the signal's default acts.
    ASSERT_TRUE(catchesSigterm(agent_->pid(), kEffectWait)) << transcripts();
    agent_->signal(SIGTERM);
    EXPECT_EQ(agent_->waitForExit(kEffectWait), 0) << transcripts();
    EXPECT_EQ(linesContaining(*agent_, "ends: ended by SIGTERM"), 1U) << transcripts();
}

TEST_F(SilentIBus, KeysGoOnWhileIBusIsSilentAndTheAgentStillEndsOnSigterm) {
    companion_ = startCompanion();
    ASSERT_EQ(companion({"force-english", kForcedApp, "on"}).status, 0);
    agent_ = startAgent();
    // Its own input method: the field's typing does not wait for IBus, only the agent's grab may.
    TestApp app(kForcedApp, {{"GTK_IM_MODULE", "gtk-im-context-simple"}, {"XMODIFIERS", ""}});
    app.focus(input_, "notes-field");
    {
        StoppedIBus stopped;
        ASSERT_TRUE(stopped.isStopped());
        // Held keys: the first waits for IBus's budget and finds it gone; the rest do not ask.
        for (unsigned long key : {XK_comma, XK_comma, XK_period, XK_a}) input_.tap(key);
        EXPECT_TRUE(app.waitForText("notes-field", ",,.a")) << "got \"" << app.text("notes-field") << "\"\n"
                                                            << transcripts();
        EXPECT_EQ(linesContaining(*agent_, "IBus is gone"), 1U) << transcripts();
        stopped.resume();
    }
    // Answering again, IBus is found again by the next key that needs it.
    EXPECT_TRUE(agent_->waitForLine(
        [&](const std::string& line) {
            if (line.find("IBus is back") != std::string::npos) return true;
            input_.tap(XK_comma);
            return false;
        },
        kEffectWait, 0, true))
        << transcripts();
    {
        StoppedIBus stopped;
        input_.tap(XK_comma);
        agent_->signal(SIGTERM);
        EXPECT_EQ(agent_->waitForExit(kEffectWait), 0) << transcripts();
        EXPECT_EQ(linesContaining(*agent_, "ends: ended by SIGTERM"), 1U) << transcripts();
    }
}

// Last of its desktop: it ends the session bus. The companion then counts as gone, and the
// agent ends with the loss as its reason and a failure status.
class SessionBusGone : public DesktopTest {};

TEST_F(SessionBusGone, TheAgentEndsWithAFailureSayingTheBusWentAway) {
    companion_ = startCompanion();
    agent_ = startAgent();
    const CommandResult daemon = runCommand(
        {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
         "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", "org.freedesktop.DBus"});
    ASSERT_EQ(daemon.status, 0) << daemon.output;
    // "(uint32 1234,)"; only this desktop's bus daemon is ended.
    const std::size_t number = daemon.output.find("uint32 ");
    ASSERT_NE(number, std::string::npos) << daemon.output;
    const int pid = std::stoi(daemon.output.substr(number + 7));
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    ASSERT_TRUE(pid > 1 && name == "dbus-daemon") << daemon.output << " names " << name;
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    // The companion watch looks every 5 s.
    EXPECT_EQ(agent_->waitForExit(12s), 1) << transcripts();
    EXPECT_EQ(linesContaining(*agent_, "ends: the session bus went away"), 1U) << transcripts();
}

}  // namespace
}  // namespace desktoptest

// Distributed notifications between processes: a console agent and the companion stand-in on
// a private session bus.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TestFiles.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ChildProcess;

// A session bus of the test's own (Debian's dbus-daemon), so that nothing else hears it.
class PrivateBus {
public:
    explicit PrivateBus(const fs::path& scratch)
        : daemon_({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, scratch / "bus-errors.txt") {
        if (daemon_.readUntil("\n", std::chrono::seconds(10))) {
            address_ = daemon_.output().substr(0, daemon_.output().find('\n'));
        }
    }
    ~PrivateBus() { daemon_.signal(SIGTERM); }
    const std::string& address() const { return address_; }
    std::vector<std::string> environment() const { return {"DBUS_SESSION_BUS_ADDRESS=" + address_}; }

private:
    ChildProcess daemon_;
    std::string address_;
};

struct ToolRun {
    int status = -1;
    std::string output;
    std::string errors;
};

ToolRun runTool(std::vector<std::string> arguments, const fs::path& scratch, const std::vector<std::string>& env) {
    arguments.insert(arguments.begin(), VANEKEY_COMPANION_TOOL);
    ChildProcess tool(arguments, scratch / "tool-errors.txt", env);
    ToolRun run;
    tool.closeInput();
    tool.readToEnd();
    run.status = tool.wait();
    run.output = tool.output();
    run.errors = testing_support::readBytes(scratch / "tool-errors.txt");
    return run;
}

TEST(NotificationBus, AnotherProcessPutsTheConsoleAgentInSetUpModeAndAPlaceIsRecorded) {
    testing_support::ScratchFolder scratch("bus");
    PrivateBus bus(scratch.path());
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon (Debian's dbus-daemon) did not start: "
                                        << testing_support::readBytes(scratch.path() / "bus-errors.txt");
    const fs::path home = scratch.path() / "home";
    ChildProcess agent({VANEKEY_AGENT_EXECUTABLE, "--console", "--home", home.string()}, scratch.path() / "errors.txt",
                       bus.environment());
    agent.send(
        "app launch com.apple.TextEdit --name TextEdit --front\n"
        "companion launch\n"
        "accessibility grant\n"
        "focus com.apple.TextEdit --attr AXRole=AXTextArea --attr \"AXIdentifier=First Text View\"\n"
        "agent launch\n");
    ASSERT_TRUE(agent.readUntil("agent launches")) << agent.output();
    EXPECT_NE(agent.output().find("Home folder: " + home.string() + "\n"), std::string::npos) << agent.output();

    // Without set-up mode an Fn-click records nothing.
    agent.send("click --fn\nwait 0.2s\n");
    ASSERT_TRUE(agent.readUntil("> wait 0.2s")) << agent.output();

    auto posted = runTool({"post", "StartSetUpSwitchInputByLocation", "--home", home.string()}, scratch.path(),
                          bus.environment());
    ASSERT_EQ(posted.status, 0) << posted.errors;
    EXPECT_EQ(posted.output, "posted StartSetUpSwitchInputByLocation to the desktop of " + home.string() + "\n");
    ASSERT_TRUE(agent.readUntil("heard      StartSetUpSwitchInputByLocation\n")) << agent.output();

    agent.send("click --fn\n");
    ASSERT_TRUE(agent.readUntil("posted     AddLocationInfoByVanekeyAgent")) << agent.output();
    auto listed = runTool({"locations", "--home", home.string()}, scratch.path(), bus.environment());
    ASSERT_EQ(listed.status, 0) << listed.errors;
    EXPECT_NE(listed.output.find("1  com.apple.TextEdit"), std::string::npos) << listed.output;
    EXPECT_EQ(listed.output.find("\n2  "), std::string::npos) << "one place only: " << listed.output;

    // Set-up off, then the quit request, from the stand-in's own words.
    ASSERT_EQ(runTool({"setup", "off", "--home", home.string()}, scratch.path(), bus.environment()).status, 0);
    ASSERT_TRUE(agent.readUntil("heard      StopSetUpSwitchInputByLocation\n")) << agent.output();
    ASSERT_EQ(runTool({"quit", "--home", home.string()}, scratch.path(), bus.environment()).status, 0);
    ASSERT_TRUE(agent.readUntil("terminated agent")) << agent.output();
    agent.closeInput();
    EXPECT_EQ(agent.wait(), 0);
    // The agent's own post went out on the bus, and did not come back to it.
    EXPECT_EQ(agent.output().find("heard      AddLocationInfoByVanekeyAgent"), std::string::npos) << agent.output();
}

TEST(NotificationBus, ADesktopHearsOnlyTheProcessesOfItsOwnHome) {
    testing_support::ScratchFolder scratch("bus");
    PrivateBus bus(scratch.path());
    ASSERT_FALSE(bus.address().empty());
    const fs::path home = scratch.path() / "home";
    const fs::path other = scratch.path() / "other";
    fs::create_directories(other);
    ChildProcess agent({VANEKEY_AGENT_EXECUTABLE, "--console", "--home", home.string()}, scratch.path() / "errors.txt",
                       bus.environment());
    agent.send("companion launch\nagent launch\n");
    ASSERT_TRUE(agent.readUntil("agent launches")) << agent.output();
    // Another desktop's post is not heard, and the stand-in says that nobody heard it: a mark
    // left by a console that was killed names a process that is gone (beyond the largest pid).
    testing_support::writeBytes(other / ".vanekey-console", "4194305\n");
    auto elsewhere = runTool({"post", "Elsewhere", "--home", other.string()}, scratch.path(), bus.environment());
    ASSERT_EQ(elsewhere.status, 0);
    EXPECT_NE(elsewhere.errors.find("no console of this home runs now: nobody heard it"), std::string::npos)
        << elsewhere.errors;
    auto here = runTool({"post", "Here", "--object", "x", "--home", home.string()}, scratch.path(), bus.environment());
    ASSERT_EQ(here.status, 0);
    EXPECT_EQ(here.errors.find("nobody heard it"), std::string::npos) << here.errors;
    ASSERT_TRUE(agent.readUntil("heard      Here  (object x)\n")) << agent.output();
    agent.closeInput();
    EXPECT_EQ(agent.wait(), 0);
    EXPECT_EQ(agent.output().find("Elsewhere"), std::string::npos) << agent.output();
    // The console's mark goes with it.
    auto after = runTool({"post", "Later", "--home", home.string()}, scratch.path(), bus.environment());
    EXPECT_NE(after.errors.find("nobody heard it"), std::string::npos) << after.errors;
}

// A post whose name or object is beyond the bounds is neither sent nor, from a process that
// sends it anyway, heard: the agent keeps and prints nothing of it.
TEST(NotificationBus, APostWithAHugeNameOrObjectIsNeitherSentNorHeard) {
    testing_support::ScratchFolder scratch("bus");
    PrivateBus bus(scratch.path());
    ASSERT_FALSE(bus.address().empty());
    const fs::path home = scratch.path() / "home";
    ChildProcess agent({VANEKEY_AGENT_EXECUTABLE, "--console", "--home", home.string()}, scratch.path() / "errors.txt",
                       bus.environment());
    agent.send("companion launch\nagent launch\n");
    ASSERT_TRUE(agent.readUntil("agent launches")) << agent.output();
    const std::string huge(100000, 'N');

    auto refused = runTool({"post", huge, "--home", home.string()}, scratch.path(), bus.environment());
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.errors.find("did not take"), std::string::npos) << refused.errors;
    // Sent as our own posts are, from a process that does not bound them.
    const std::string realHome = fs::weakly_canonical(home).string();
    for (const auto& [name, object] : {std::pair{huge, std::string("x")}, std::pair{std::string("Named"), huge}}) {
        ChildProcess sender(
            {"dbus-send", "--session", "--type=signal", "/cn/tarnwick/vanekey/sim/DistributedNotifications",
             "cn.tarnwick.vanekey.sim.DistributedNotifications.Post", "string:" + realHome, "string:" + name,
             "boolean:true", "string:" + object, "array:byte:", "boolean:true"},
            scratch.path() / "send-errors.txt", bus.environment());
        sender.closeInput();
        ASSERT_EQ(sender.wait(), 0) << testing_support::readBytes(scratch.path() / "send-errors.txt");
    }
    ASSERT_EQ(runTool({"post", "After", "--home", home.string()}, scratch.path(), bus.environment()).status, 0);
    ASSERT_TRUE(agent.readUntil("heard      After\n")) << agent.output().substr(0, 2000);
    agent.closeInput();
    EXPECT_EQ(agent.wait(), 0);
    EXPECT_EQ(agent.output().find("NNNN"), std::string::npos) << agent.output().substr(0, 2000);
    EXPECT_EQ(agent.output().find("Named"), std::string::npos) << agent.output().substr(0, 2000);
}

TEST(NotificationBus, WithoutASessionBusTheProgramSaysSoOnceAndGoesOn) {
    testing_support::ScratchFolder scratch("bus");
    ChildProcess agent({VANEKEY_AGENT_EXECUTABLE, "--console", "--home", (scratch.path() / "home").string()},
                       scratch.path() / "errors.txt", {"DBUS_SESSION_BUS_ADDRESS="});
    agent.send("companion launch\nagent launch\ncompanion setup on\nexpect agent running\n");
    agent.closeInput();
    agent.readToEnd();
    EXPECT_EQ(agent.wait(), 0) << agent.output();
    auto errors = testing_support::readBytes(scratch.path() / "errors.txt");
    EXPECT_NE(errors.find("no session bus"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("no session bus"), errors.rfind("no session bus")) << "said once: " << errors;
    EXPECT_NE(agent.output().find("✓ agent running"), std::string::npos) << agent.output();

    auto posted = runTool({"setup", "on", "--home", (scratch.path() / "home").string()}, scratch.path(),
                          {"DBUS_SESSION_BUS_ADDRESS="});
    EXPECT_EQ(posted.status, 1);
    EXPECT_NE(posted.errors.find("no session bus"), std::string::npos) << posted.errors;
}

}  // namespace

namespace {

// The console exports its home for the stand-in, which then needs no --home; `watch` prints
// what the agent posts as it comes.
TEST(NotificationBus, TheStandInFindsTheConsolesHomeAndWatchesWhatTheAgentPosts) {
    testing_support::ScratchFolder scratch("bus");
    PrivateBus bus(scratch.path());
    ASSERT_FALSE(bus.address().empty());
    ChildProcess agent({VANEKEY_AGENT_EXECUTABLE, "--console"}, scratch.path() / "errors.txt", bus.environment());
    agent.send(
        "app launch com.apple.TextEdit --front\ncompanion launch\naccessibility grant\n"
        "focus com.apple.TextEdit --attr AXRole=AXTextArea\nagent launch\ncompanion setup on\n");
    ASSERT_TRUE(agent.readUntil("> companion setup on")) << agent.output();
    const std::string exported = "export VANEKEY_HOME=";
    auto at = agent.output().find(exported);
    ASSERT_NE(at, std::string::npos) << agent.output();
    at += exported.size();
    const std::string home = agent.output().substr(at, agent.output().find('\n', at) - at);
    ASSERT_TRUE(fs::is_directory(home)) << home;

    auto environment = bus.environment();
    environment.push_back("VANEKEY_HOME=" + home);
    ChildProcess watcher({VANEKEY_COMPANION_TOOL, "watch", "--count", "1", "--for", "20"},
                         scratch.path() / "watch-errors.txt", environment);
    ASSERT_TRUE(watcher.readUntil("watching the notifications of the desktop of")) << watcher.output();
    agent.send("click --fn\n");
    ASSERT_TRUE(watcher.readUntil("heard AddLocationInfoByVanekeyAgent\n")) << watcher.output();
    EXPECT_EQ(watcher.wait(), 0);
    auto listed = runTool({"locations"}, scratch.path(), environment);
    EXPECT_EQ(listed.status, 0) << listed.errors;
    EXPECT_NE(listed.output.find("1  com.apple.TextEdit"), std::string::npos) << listed.output;
    agent.closeInput();
    EXPECT_EQ(agent.wait(), 0);
}

}  // namespace

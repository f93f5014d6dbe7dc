// A desktop without one of the services the agent needs: the agent names the missing one (and
// what to install or start) and exits with status 2, without a crash. The companion runs, so
// nothing else ends the agent. A setting the agent refuses is named as the user gave it.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "DesktopHarness.h"

namespace desktoptest {
namespace {

// A config folder without IBus's address file (nor any settings).
const std::string kEmptyConfig = std::string(VANEKEY_DESKTOP_SCRATCH) + "/empty-config";

struct MissingCase {
    const char* name;
    std::map<std::string, std::string> environment;  // an empty value unsets the variable
    const char* named;                               // what the message must name, in any case
    std::vector<std::string> arguments = {};
};

const MissingCase kMissing[] = {
    {"no-display-variable", {{"DISPLAY", ""}}, "display"},
    {"display-that-is-not-there", {{"DISPLAY", ":4093"}}, "display"},
    {"wayland-session-without-xwayland",
     {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ""}},
     "x11"},
    {"no-session-bus-variable", {{"DBUS_SESSION_BUS_ADDRESS", ""}}, "session bus"},
    {"session-bus-that-is-not-there", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}}, "session bus"},
    // IBus is found through IBUS_ADDRESS or the daemon's address file under the config folder.
    {"ibus-that-is-not-there",
     {{"IBUS_ADDRESS", "unix:path=/nonexistent/ibus"}, {"XDG_CONFIG_HOME", kEmptyConfig}},
     "ibus"},
    {"accessibility-bus-that-is-not-there", {{"AT_SPI_BUS_ADDRESS", "unix:path=/nonexistent/a11y"}}, "accessibility"},
    {"fn-modifier-in-the-variable", {{"VANEKEY_FN_MODIFIER", "meta"}}, "vanekey_fn_modifier: \"meta\""},
    {"fn-modifier-in-the-flag", {}, "--fn-modifier: \"meta\"", {"--fn-modifier", "meta"}},
    // The flag wins over the variable, and so is the one named.
    {"fn-modifier-in-both", {{"VANEKEY_FN_MODIFIER", "super"}}, "--fn-modifier: \"hyper\"", {"--fn-modifier", "hyper"}},
};

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

class MissingServices : public DesktopTest {};

TEST_F(MissingServices, TheAgentNamesWhatIsMissingAndExitsWithTwo) {
    std::filesystem::remove_all(kEmptyConfig);
    std::filesystem::create_directories(kEmptyConfig);
    companion_ = startCompanion();
    for (const MissingCase& missing : kMissing) {
        SCOPED_TRACE(missing.name);
        std::vector<std::string> argv{agentProgram()};
        argv.insert(argv.end(), missing.arguments.begin(), missing.arguments.end());
        agent_ = std::make_unique<Process>(argv, missing.environment);
        EXPECT_EQ(agent_->waitForExit(kEffectWait), 2) << transcripts();
        std::string said;
        for (const auto& line : agent_->lines(true)) {
            said += line + "\n";
        }
        EXPECT_NE(lowered(said).find(missing.named), std::string::npos) << said;
        agent_.reset();
    }
}

}  // namespace
}  // namespace desktoptest

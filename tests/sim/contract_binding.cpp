// Runs the contract suite (tests/contract) on the simulated desktop: each test gets a fresh
// desktop whose agent process is the test's, and the machine's setup is the desktop's world.
#include "Platform/Application.h"
#include "Sim/Desktop.h"
#include "Sim/SimAccessibility.h"
#include "Sim/SimInputSources.h"
#include "Sim/SimWorkspace.h"
#include "contract/Machine.h"

namespace {

// The test process has no delegate of its own to speak of.
class QuietDelegate : public platform::ApplicationDelegate {
public:
    void applicationDidFinishLaunching(const platform::Notification&) override {}
    void applicationWillTerminate(const platform::Notification&) override {}
    bool applicationSupportsSecureRestorableState() override { return true; }
};

class SimulatedMachine : public contract::Machine {
public:
    SimulatedMachine() {
        desktop_.launchAgent([] { return std::make_shared<QuietDelegate>(); });
    }

    void runFor(platform::Duration span) override { desktop_.runFor(span); }
    platform::ProcessId launchApplication(const std::string& bundleIdentifier, const std::string& name) override {
        return desktop_.workspace().launch(sim::AppSpec{bundleIdentifier, name, std::nullopt, false});
    }
    void quitApplication(platform::ProcessId pid) override { desktop_.workspace().quit(pid); }
    bool activateApplication(platform::ProcessId pid) override { return desktop_.workspace().activate(pid); }
    bool installInputSource(const std::string& identifier, const std::string& name) override {
        desktop_.inputSources().install({identifier, name});
        return true;
    }
    bool setAccessibilityTrust(bool trusted) override {
        desktop_.accessibility().setTrusted(trusted);
        return true;
    }

private:
    sim::Desktop desktop_;
};

}  // namespace

std::unique_ptr<contract::Machine> contract::makeMachine() { return std::make_unique<SimulatedMachine>(); }

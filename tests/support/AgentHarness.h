// A simulated desktop around the built agent bundle, with the agent's delegate at hand.
#pragma once

#include <memory>

#include "Sim/Desktop.h"
#include "Sim/SimWorkspace.h"
#include "VanekeyAgent/AppDelegate.h"

namespace testing_support {

// Builds a simulated desktop whose main bundle is the folder the build passes in as
// VANEKEY_APP_DIR, and starts the agent or a background companion on it.
inline sim::DesktopOptions agentDesktopOptions() {
    sim::DesktopOptions options;
    options.mainBundle = VANEKEY_APP_DIR;
    return options;
}

struct AgentHarness {
    sim::Desktop desktop{agentDesktopOptions()};

    std::shared_ptr<AppDelegate> launchAgent() {
        desktop.launchAgent([] { return std::make_shared<AppDelegate>(); });
        // The cast is unchecked and rests on the factory above, which makes an AppDelegate.
        return std::static_pointer_cast<AppDelegate>(desktop.delegate());
    }
    platform::ProcessId launchCompanion(std::string bundleIdentifier = "cn.tarnwick.VanekeyPlus") {
        return desktop.workspace().launch(sim::AppSpec{std::move(bundleIdentifier), std::string("Vanekey"), {}, false});
    }
};

}  // namespace testing_support

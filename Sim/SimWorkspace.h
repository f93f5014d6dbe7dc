// The simulated workspace: running applications, the frontmost one, opened addresses.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ObserverList.h"
#include "Platform/Workspace.h"

namespace sim {

class Desktop;

// An application to launch on the simulated desktop.
struct AppSpec {
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> localizedName;
    std::optional<std::string> executablePath;
    bool activate = false;  // make it the frontmost application
};

class SimWorkspace : public platform::Workspace {
public:
    explicit SimWorkspace(Desktop& desktop);

    platform::ApplicationList runningApplications() override;
    platform::ApplicationRef frontmostApplication() override;
    platform::ApplicationRef currentApplication() override;
    platform::ApplicationRef runningApplication(platform::ProcessId pid) override;
    bool openURL(std::string_view url) override;
    void revealInFileViewer(std::span<const std::string> paths) override;
    [[nodiscard]] platform::ObservationRef observeFrontmostApplication(
        std::function<void(const platform::ApplicationRef&)> handler) override;

    // World.
    platform::ProcessId launch(AppSpec spec);
    // Quits one application; false when none runs with that pid.
    bool quit(platform::ProcessId pid);
    // Quits every application with exactly this bundle identifier; how many quit.
    std::size_t quitAll(std::string_view bundleIdentifier);
    bool activate(platform::ProcessId pid);
    void deactivateAll();
    std::optional<platform::ProcessId> pidOf(std::string_view bundleIdentifier) const;
    // The agent's own process, registered when it launches.
    platform::ProcessId registerAgent(platform::RunningApplication agent);
    std::optional<platform::ProcessId> agentPid() const { return agentPid_; }
    // Whether a click now lands in the agent's own windows (the agent is frontmost).
    bool isAgentFrontmost() const;
    // The agent's process ended: its observers go with it.
    void endAgentProcess() { frontmostObservers_.clear(); }

private:
    void publish(std::vector<platform::ApplicationRef> apps);
    // Every change of the frontmost application goes through here, which tells the observers.
    void setFrontmost(platform::ApplicationRef app);

    Desktop& desktop_;
    platform::ApplicationList apps_;
    // The frontmost application itself, as the platform keeps it (a property, no lookup): set
    // by launch, activate, quit and deactivateAll, the only places that change it.
    platform::ApplicationRef frontmost_;
    std::optional<platform::ProcessId> agentPid_;
    platform::ProcessId nextPid_ = 401;
    platform::ObserverList<platform::ApplicationRef> frontmostObservers_;
};

// Whether the text forms an address that the platform's URL parser accepts.
bool isValidURL(std::string_view text);

}  // namespace sim

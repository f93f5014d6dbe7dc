// A whole simulated machine: implements every platform service and installs itself as the
// backend for its lifetime (one desktop at a time). Driven from one thread: the test's, or the
// scenario runner's; the agent's queues run on threads of the scheduler, one at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Application.h"
#include "Platform/Backend.h"
#include "Sim/Effects.h"
#include "Sim/Scheduler.h"

namespace sim {

class SimDispatch;
class SimRunLoops;
class SimApplication;
class SimWorkspace;
class SimUserDefaults;
class SimNotifications;
class SimEvents;
class SimSystem;
class SimBundles;
class SimAppleScripts;
class SimInputSources;
class SimAccessibility;
class SimWindowServer;
class SimNotifyCenters;
class SimUI;
}  // namespace sim

namespace unicode {
class IcuUnicode;
}  // namespace unicode

namespace sim {

struct DesktopOptions {
    ClockKind clock = ClockKind::virtualClock;
    // The simulated user's home; empty: a fresh temporary folder, removed with the desktop.
    std::filesystem::path home;
    // The agent's application bundle ("…/VanekeyAgent.app"); empty: a bundle without files.
    std::filesystem::path mainBundle;
    // Distributed notifications between processes over the D-Bus session bus (the live
    // console). Off, they stay within this process, and a run in virtual time gives the same
    // transcript every time.
    bool sessionBus = false;
};

class Desktop {
public:
    explicit Desktop(const DesktopOptions& options = {});
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    Scheduler& scheduler() { return *scheduler_; }
    Effects& effects() { return effects_; }
    const Effects& effects() const { return effects_; }
    platform::Time now() const { return scheduler_->now(); }
    const std::filesystem::path& home() const { return home_; }

    // Runs the agent's tasks for a span of (virtual) time, or until a deadline. runDue first
    // takes what other processes posted on the session bus.
    void runFor(platform::Duration duration);
    void runUntil(platform::Time deadline);
    void runDue();

    // The agent process. launchAgent makes the delegate through the factory and runs
    // applicationDidFinishLaunching on the main queue, as the platform's application main does.
    // After the agent ended it starts a new process, with none of the old one's objects or
    // registrations; while the agent runs, launching it is a contract violation.
    // `whileLaunching` (another process's doing) runs once the process exists, just before the
    // launch sequence, in the same turn of the main queue.
    void launchAgent(const platform::DelegateFactory& makeDelegate, std::function<void()> whileLaunching = nullptr);
    bool isAgentRunning() const { return agentState_ == AgentState::running; }
    bool hasAgentTerminated() const { return agentState_ == AgentState::terminated; }
    std::shared_ptr<platform::ApplicationDelegate> delegate() const { return delegate_; }

    // Ends the agent process (terminate:): the delegate's applicationWillTerminate runs,
    // settings are written out, pending tasks are dropped and parked ones end. Called from a
    // task, the task ends here: nothing after it is observable. Idempotent.
    void terminateAgent();

    // Contract checks. A violation stops the process with a message, unless a handler is set
    // (tests set one to see that a violation is caught).
    void requireMainQueue(std::string_view call);
    void setViolationHandler(std::function<void(std::string_view)> handler);
    void reportViolation(std::string_view message);

    // A task on the main queue, as the platform delivers events and notifications there.
    void postToMain(platform::Task task);

    SimDispatch& dispatch() { return *dispatch_; }
    SimRunLoops& runLoops() { return *runLoops_; }
    SimApplication& application() { return *application_; }
    SimWorkspace& workspace() { return *workspace_; }
    SimUserDefaults& userDefaults() { return *userDefaults_; }
    SimNotifications& notifications() { return *notifications_; }
    SimEvents& events() { return *events_; }
    SimSystem& system() { return *system_; }
    SimBundles& bundles() { return *bundles_; }
    SimAppleScripts& appleScripts() { return *appleScripts_; }
    SimInputSources& inputSources() { return *inputSources_; }
    SimAccessibility& accessibility() { return *accessibility_; }
    SimWindowServer& windowServer() { return *windowServer_; }
    SimNotifyCenters& notifyCenters() { return *notifyCenters_; }
    SimUI& ui() { return *ui_; }

    // Records an effect at the current time.
    void record(EffectKind kind, std::string subject, std::optional<std::string> detail = std::nullopt);

private:
    enum class AgentState { notLaunched, running, terminated };

    void endAgentProcess();

    std::filesystem::path home_;
    bool ownsHome_ = false;
    std::unique_ptr<Scheduler> scheduler_;
    Effects effects_;
    std::function<void(std::string_view)> violationHandler_;

    std::unique_ptr<SimDispatch> dispatch_;
    std::unique_ptr<SimRunLoops> runLoops_;
    std::unique_ptr<SimApplication> application_;
    std::unique_ptr<SimWorkspace> workspace_;
    std::unique_ptr<SimUserDefaults> userDefaults_;
    std::unique_ptr<SimNotifications> notifications_;
    std::unique_ptr<SimEvents> events_;
    std::unique_ptr<SimSystem> system_;
    std::unique_ptr<SimBundles> bundles_;
    std::unique_ptr<SimAppleScripts> appleScripts_;
    std::unique_ptr<SimInputSources> inputSources_;
    std::unique_ptr<SimAccessibility> accessibility_;
    std::unique_ptr<SimWindowServer> windowServer_;
    std::unique_ptr<SimNotifyCenters> notifyCenters_;
    std::unique_ptr<SimUI> ui_;
    std::unique_ptr<unicode::IcuUnicode> unicode_;

    platform::Backend backend_;
    std::unique_ptr<platform::ScopedBackend> installation_;

    AgentState agentState_ = AgentState::notLaunched;
    // Past the termination's own effects: the agent's threads record nothing more.
    bool hasProcessEnded_ = false;
    std::shared_ptr<platform::ApplicationDelegate> delegate_;
};

}  // namespace sim

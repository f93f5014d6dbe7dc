#include "Sim/Desktop.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "Platform/ProcessLocal.h"
#include "Sim/SimAccessibility.h"
#include "Sim/SimAppleScripts.h"
#include "Sim/SimApplication.h"
#include "Sim/SimBundles.h"
#include "Sim/SimDispatch.h"
#include "Sim/SimEvents.h"
#include "Sim/SimInputSources.h"
#include "Sim/SimNotifications.h"
#include "Sim/SimNotifyCenters.h"
#include "Sim/SimRunLoops.h"
#include "Sim/SimSystem.h"
#include "Sim/SimUI.h"
#include "Sim/SimUserDefaults.h"
#include "Sim/SimWindowServer.h"
#include "Sim/SimWorkspace.h"
#include "Unicode/IcuUnicode.h"

namespace sim {

namespace fs = std::filesystem;

namespace {
fs::path makeTemporaryHome() {
    // mkdtemp writes the chosen name over the six X's, so the pattern has to be a mutable string,
    // and afterwards it holds the path of the folder created.
    std::string pattern = (fs::temp_directory_path() / "vanekey-home-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("vanekey: cannot create a temporary home");
        std::abort();
    }
    return pattern;
}
}  // namespace

Desktop::Desktop(const DesktopOptions& options)
    : home_(options.home), scheduler_(std::make_unique<Scheduler>(options.clock)) {
    if (home_.empty()) {
        home_ = makeTemporaryHome();
        ownsHome_ = true;
    } else {
        fs::create_directories(home_);
    }
    dispatch_ = std::make_unique<SimDispatch>(*this);
    runLoops_ = std::make_unique<SimRunLoops>(*this);
    application_ = std::make_unique<SimApplication>(*this);
    workspace_ = std::make_unique<SimWorkspace>(*this);
    userDefaults_ = std::make_unique<SimUserDefaults>(*this);
    notifications_ = std::make_unique<SimNotifications>(*this);
    events_ = std::make_unique<SimEvents>(*this);
    system_ = std::make_unique<SimSystem>(*this);
    bundles_ = std::make_unique<SimBundles>(*this, options.mainBundle);
    appleScripts_ = std::make_unique<SimAppleScripts>(*this);
    inputSources_ = std::make_unique<SimInputSources>(*this);
    accessibility_ = std::make_unique<SimAccessibility>(*this);
    windowServer_ = std::make_unique<SimWindowServer>(*this);
    notifyCenters_ = std::make_unique<SimNotifyCenters>(*this, *notifications_);
    ui_ = std::make_unique<SimUI>(*this);

    backend_.dispatch = dispatch_.get();
    backend_.runLoops = runLoops_.get();
    backend_.application = application_.get();
    backend_.workspace = workspace_.get();
    backend_.userDefaults = userDefaults_.get();
    backend_.distributedNotificationCenter = notifications_.get();
    backend_.events = events_.get();
    backend_.system = system_.get();
    backend_.bundles = bundles_.get();
    unicode_ = std::make_unique<unicode::IcuUnicode>();
    backend_.unicode = unicode_.get();
    backend_.appleScripts = appleScripts_.get();
    backend_.inputSources = inputSources_.get();
    backend_.accessibility = accessibility_.get();
    backend_.windowServer = windowServer_.get();
    backend_.notifyCenters = notifyCenters_.get();
    backend_.ui = ui_.get();
    installation_ = std::make_unique<platform::ScopedBackend>(backend_);
    if (options.sessionBus) {
        std::string reason;
        if (!notifications_->joinSessionBus(reason)) {
            std::fprintf(stderr,
                         "simulated desktop: no session bus (%s): distributed notifications stay within this process\n",
                         reason.c_str());
        }
    }
}

Desktop::~Desktop() {
    // The agent's objects may still call the platform while they are destroyed.
    delegate_.reset();
    scheduler_->stop();
    // The preferences daemon's thread may still be writing with what goes away next.
    scheduler_->endOtherProcesses();
    installation_.reset();
    if (ownsHome_) {
        std::error_code ignored;
        fs::remove_all(home_, ignored);
    }
}

void Desktop::runFor(platform::Duration duration) { scheduler_->runFor(duration); }
void Desktop::runUntil(platform::Time deadline) { scheduler_->runUntil(deadline); }
void Desktop::runDue() {
    notifications_->takeFromBus();
    scheduler_->runDue();
}

void Desktop::record(EffectKind kind, std::string subject, std::optional<std::string> detail) {
    if (scheduler_->isBesideBaton()) {
        // Another process's thread in real time: the effect joins the record under the baton,
        // stamped with the time it happened.
        static const QueueIdentityRef recording =
            std::make_shared<const QueueIdentity>(QueueIdentity{0, "effects", false, false});
        scheduler_->post(
            recording, now(),
            [this, time = now(), kind, subject = std::move(subject), detail = std::move(detail)]() mutable {
                effects_.record(time, kind, std::move(subject), std::move(detail));
            });
        return;
    }
    // An ended process does nothing more: not even the destructors its last task unwinds.
    if (hasProcessEnded_ && scheduler_->isOnAgentThread()) return;
    effects_.record(now(), kind, std::move(subject), std::move(detail));
}

// Due at the current time, but it waits until the scheduler is next driven.
void Desktop::postToMain(platform::Task task) { scheduler_->post(dispatch_->mainIdentity(), now(), std::move(task)); }

void Desktop::launchAgent(const platform::DelegateFactory& makeDelegate, std::function<void()> whileLaunching) {
    if (agentState_ == AgentState::running) {
        reportViolation("the agent process is running already");
        return;
    }
    if (agentState_ == AgentState::terminated) endAgentProcess();
    platform::RunningApplication agent;
    // Each key is optional: one that is missing leaves its field of the agent's entry as it was by
    // default.
    if (auto info = bundles_->mainBundle()->infoDictionary()) {
        if (auto id = platform::stringFor(*info, "CFBundleIdentifier")) agent.bundleIdentifier = std::string(*id);
        if (auto name = platform::stringFor(*info, "CFBundleName")) agent.localizedName = std::string(*name);
        if (auto executable = platform::stringFor(*info, "CFBundleExecutable")) {
            // With the bundle at "/x/VanekeyAgent.app" and the executable "VanekeyAgent", this
            // gives "/x/VanekeyAgent.app/Contents/MacOS/VanekeyAgent".
            agent.executablePath =
                (fs::path(bundles_->mainBundle()->bundlePath()) / "Contents" / "MacOS" / std::string(*executable))
                    .string();
        }
    }
    workspace_->registerAgent(std::move(agent));
    agentState_ = AgentState::running;
    // The state is already running while the factory works but delegate_ is still null, which is
    // why terminateAgent checks it.
    delegate_ = makeDelegate();
    // The task holds its own reference, so the delegate outlives a reset of delegate_ until the
    // task is gone.
    auto delegate = delegate_;
    postToMain([delegate, whileLaunching = std::move(whileLaunching)] {
        if (whileLaunching) whileLaunching();
        delegate->applicationDidFinishLaunching(
            platform::Notification{"NSApplicationDidFinishLaunchingNotification", std::nullopt, nullptr});
    });
    runDue();
}

void Desktop::terminateAgent() {
    if (agentState_ != AgentState::running) return;
    // Changed before the delegate is called, so a second terminateAgent from inside
    // applicationWillTerminate returns at the check above.
    agentState_ = AgentState::terminated;
    if (delegate_) {
        delegate_->applicationWillTerminate(
            platform::Notification{"NSApplicationWillTerminateNotification", std::nullopt, nullptr});
    }
    // Comes after the delegate's turn, so settings it changes in applicationWillTerminate are
    // written too.
    userDefaults_->flushAll();
    if (auto pid = workspace_->agentPid()) workspace_->quit(*pid);
    record(EffectKind::terminated, "agent");
    // Set after the record above; earlier, a termination called from an agent thread would lose
    // its own "terminated" effect.
    hasProcessEnded_ = true;
    // The process is gone: nothing it queued runs any more, its parked tasks never go on, and
    // the rest of the calling task (terminate: does not come back) does not happen.
    scheduler_->stop();
    // Has to stay last, because a call from within a task does not come back from here.
    scheduler_->endCurrentTask();
}

void Desktop::endAgentProcess() {
    // The objects of the process that ended go first: they may still call the platform while
    // they are destroyed. Then what it registered goes, as the platform forgets a dead process.
    delegate_.reset();
    platform::endProcessLocals();
    notifications_->endAgentProcess();
    notifyCenters_->endAgentProcess();
    events_->endAgentProcess();
    workspace_->endAgentProcess();
    accessibility_->endAgentProcess();
    runLoops_->endAgentProcess();
    userDefaults_->endAgentProcess();
    bundles_->endAgentProcess();
    scheduler_->restart();
    hasProcessEnded_ = false;
}

void Desktop::setViolationHandler(std::function<void(std::string_view)> handler) {
    violationHandler_ = std::move(handler);
}

void Desktop::reportViolation(std::string_view message) {
    // With a handler set this returns to the caller, so a caller that must not go on needs its own
    // return, as launchAgent has.
    if (violationHandler_) {
        violationHandler_(message);
        return;
    }
    std::fprintf(stderr, "simulated desktop: contract violation: %.*s\n", static_cast<int>(message.size()),
                 message.data());
    std::abort();
}

void Desktop::requireMainQueue(std::string_view call) {
    if (dispatch_->isMainQueue()) return;
    const QueueIdentity* current = scheduler_->currentQueue();
    std::string message(call);
    message += " must be called on the main queue, not on ";
    // When the scheduler has no current queue, the message ends in "?".
    message += current ? current->label : std::string("?");
    reportViolation(message);
}

}  // namespace sim

#include "Sim/SimUserDefaults.h"

#include <chrono>
#include <memory>
#include <utility>

#include "Sim/Desktop.h"
#include "Sim/SimDispatch.h"

namespace sim {

SimUserDefaults::SimUserDefaults(Desktop& desktop)
    : desktop_(desktop),
      queue_(std::make_shared<const QueueIdentity>(QueueIdentity{0, "cfprefsd", true, false, true})),
      suites_(*this, store::FileSuitesOptions{desktop.home(), desktop.scheduler().clock() == ClockKind::realClock}) {
    if (!suites_.hasWatchingThread()) desktop_.scheduler().setBeforeEachStep([this] { suites_.takeFileEvents(); });
}

SimUserDefaults::~SimUserDefaults() {
    if (!suites_.hasWatchingThread()) desktop_.scheduler().setBeforeEachStep(nullptr);
}

platform::UserDefaultsRef SimUserDefaults::openSuite(std::string_view suiteName) {
    if (unopenable_.contains(suiteName) || desktop_.home().empty()) return nullptr;
    return suites_.openSuite(suiteName);
}

void SimUserDefaults::setSuiteOpenable(std::string_view suiteName, bool openable) {
    suites_.forgetHandles();
    if (openable) {
        if (auto it = unopenable_.find(suiteName); it != unopenable_.end()) unopenable_.erase(it);
    } else {
        unopenable_.emplace(suiteName);
    }
}

std::filesystem::path SimUserDefaults::suitePath(std::string_view suiteName) {
    return store::suiteFilePath(desktop_.home(), suiteName);
}

std::uint64_t SimUserDefaults::runLater(platform::Duration delay, platform::Task task) {
    return desktop_.scheduler().post(queue_, desktop_.now() + delay, std::move(task));
}

void SimUserDefaults::cancel(std::uint64_t token) { desktop_.scheduler().cancel(token); }

void SimUserDefaults::runOnMain(platform::Task task) {
    desktop_.scheduler().post(desktop_.dispatch().mainIdentity(), desktop_.now(), std::move(task));
}

store::LockWaiting SimUserDefaults::lockWaitingHere() {
    // The preferences daemon's queue has nothing waiting on it: its writes wait for another
    // process's lock patiently, and say so only if they finally fail. In real time that queue
    // runs beside the agent's (on no agent thread). On the agent's threads the time passes as
    // the scheduler's, so that virtual time moves and the other queues go on.
    store::LockWaiting waiting;
    Scheduler& scheduler = desktop_.scheduler();
    if (scheduler.currentQueue() == queue_.get() || scheduler.isBesideBaton()) waiting.limit = store::kPatientLockWait;
    if (scheduler.isOnAgentThread()) {
        waiting.pause = [&scheduler](std::chrono::microseconds pause) { scheduler.sleepFor(pause); };
        // Another process's ordinary write ends in real time: in virtual time it is waited for
        // as it happens, and only a longer hold moves the clock.
        if (scheduler.clock() == ClockKind::virtualClock) waiting.sleptFirst = store::kLockWait;
    }
    return waiting;
}

// The driving thread stands for the main thread between tasks: the scheduler's steps, which
// take the events before each, do not cover it.
bool SimUserDefaults::takesEventsAtRead() { return !desktop_.scheduler().isOnAgentThread(); }

void SimUserDefaults::beforeBackgroundRead() {
    if (backgroundReadTime_ > platform::Duration::zero()) desktop_.scheduler().sleepFor(backgroundReadTime_);
}

void SimUserDefaults::written(std::string_view key) { desktop_.record(EffectKind::settingWritten, std::string(key)); }

void SimUserDefaults::log(std::string_view line) { desktop_.record(EffectKind::systemLog, std::string(line)); }

}  // namespace sim

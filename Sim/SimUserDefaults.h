// The simulated user-defaults system: suites as property-list files under the simulated home,
// one in-memory domain per suite shared by every handle the agent opens (the store's
// file-backed suites). Handles are used on the agent's queues; the writes run on the
// preferences daemon's queue, which in real time runs beside the agent's (see Scheduler). Each
// domain publishes the file's parsed content as a snapshot, kept current by watches on the
// suite's folder, its ancestors up to the home and a link's target. In real time a thread of
// the store's takes the events and reloads; in virtual time the pending events are taken before
// each scheduler step (one non-blocking read) and at each read of the driving thread, and a
// changed file is reloaded at the next read, so that the change applies alike in every run.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "Platform/UserDefaults.h"
#include "Sim/Scheduler.h"
#include "Store/FileSuites.h"
#include "Store/PreferencesFile.h"

namespace sim {

class Desktop;

class SimUserDefaults : public platform::UserDefaults, private store::SuiteHost {
public:
    explicit SimUserDefaults(Desktop& desktop);
    ~SimUserDefaults() override;

    [[nodiscard]] platform::UserDefaultsRef openSuite(std::string_view suiteName) override;

    // Writes every pending change out now (termination does this).
    void flushAll() { suites_.flushAll(); }
    // The agent process ended: a new one reads its suites afresh.
    void endAgentProcess() { suites_.forgetDomains(); }

    // World: a suite the agent is not entitled to cannot be opened.
    void setSuiteOpenable(std::string_view suiteName, bool openable);
    // World: how long the preferences daemon takes to read a suite in the background (a file
    // of a million records takes seconds); the agent's queues go on meanwhile.
    void setBackgroundReadTime(platform::Duration duration) { backgroundReadTime_ = duration; }

    // The file behind a suite.
    std::filesystem::path suitePath(std::string_view suiteName) override;

    // Tests: runs on the writing thread after each write of this process has reached the file
    // and before what it saw is published, where another process's write can come between.
    void setAfterWriteForTesting(std::function<void()> hook) { suites_.setAfterWriteForTesting(std::move(hook)); }

private:
    std::uint64_t runLater(platform::Duration delay, platform::Task task) override;
    void cancel(std::uint64_t token) override;
    void runOnMain(platform::Task task) override;
    store::LockWaiting lockWaitingHere() override;
    bool takesEventsAtRead() override;
    void beforeBackgroundRead() override;
    void written(std::string_view key) override;
    void log(std::string_view line) override;

    Desktop& desktop_;
    // Pending changes are written from the preferences daemon's queue, not the agent's.
    QueueIdentityRef queue_;
    std::set<std::string, std::less<>> unopenable_;
    platform::Duration backgroundReadTime_{0};
    store::FileSuites suites_;
};

}  // namespace sim

// The simulated user-defaults system: suites as property-list files under the simulated home,
// one in-memory domain per suite shared by every handle the agent opens. Handles are used on
// the agent's queues; the writes run on the preferences daemon's queue, which in real time
// runs beside the agent's (see Scheduler). Each domain publishes the file's parsed content as
// a snapshot, and the suite's folder, its ancestors up to the home and a link's target are
// watched (inotify): a read never stats or parses the file. In real time a thread of its own
// takes the events, reloads a changed file, publishes the new snapshot and frees the old one;
// a read is one atomic load. In virtual time the pending events are taken before each
// scheduler step (one non-blocking read) and at each read of the driving thread, and a changed
// file is reloaded at the next read, so that the change applies alike in every run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/UserDefaults.h"
#include "Sim/Scheduler.h"
#include "Store/PreferencesFile.h"
#include "Store/SuiteSnapshot.h"

namespace sim {

class Desktop;

class SimUserDefaults : public platform::UserDefaults {
public:
    explicit SimUserDefaults(Desktop& desktop);
    ~SimUserDefaults() override;

    [[nodiscard]] platform::UserDefaultsRef openSuite(std::string_view suiteName) override;

    // Writes every pending change out now (termination does this).
    void flushAll();
    // The agent process ended: a new one reads its suites afresh.
    void endAgentProcess() {
        forgetHandles();
        domains_.clear();
    }

    // World: a suite the agent is not entitled to cannot be opened.
    void setSuiteOpenable(std::string_view suiteName, bool openable);
    // World: how long the preferences daemon takes to read a suite in the background (a file
    // of a million records takes seconds); the agent's queues go on meanwhile.
    void setBackgroundReadTime(platform::Duration duration) { backgroundReadTime_ = duration; }

    // The file behind a suite.
    std::filesystem::path suitePath(std::string_view suiteName) const;

    // Tests: runs on the writing thread after each write of this process has reached the file
    // and before what it saw is published, where another process's write can come between.
    void setAfterWriteForTesting(std::function<void()> hook) { afterWrite_ = std::move(hook); }

    class Domain;

private:
    class Suite;

    void forgetHandles();

    bool flush(Domain& domain);
    void scheduleFlush(const std::shared_ptr<Domain>& domain);
    void cancelFlush(Domain& domain);
    platform::ModifyResult modify(Domain& domain, std::string_view key, const platform::ValueChange& change);
    void modifyInBackground(const std::shared_ptr<Domain>& domain, std::string key, platform::ValueChange change,
                            platform::ModifyCompletion completion);
    void reportFailure(const Domain& domain, store::WriteResult result);
    void loadInBackground(const std::shared_ptr<Domain>& domain, platform::Task completion);
    // A write of this process under the domain's file lock: numbered before it looks at the
    // file, published with what it saw.
    template <class Write>
    store::WriteResult write(Domain& domain, Write&& writeFile);
    // How a write made on the calling thread waits for another process's lock.
    store::LockWaiting lockWaitingHere() const;
    struct Snapshot {
        store::PreferencesFile::Content content;
        std::uint64_t version = 0;  // later reads and writes publish higher versions
        // What the derivations made of the content, each with the value it was made from.
        std::vector<store::DerivedValue> derived;
    };
    std::shared_ptr<const Snapshot> snapshotOf(Domain& domain);
    std::vector<store::DerivedValue> derive(Domain& domain, const store::PreferencesFile::Content& content,
                                            const Snapshot* previous);
    void setDerivation(Domain& domain, std::string_view key, platform::UserDefaultsSuite::Derivation derivation);
    struct Watcher;
    // The file's content as this process sees it now.
    store::PreferencesFile::Content contentOf(Domain& domain);
    void publish(Domain& domain, const store::PreferencesFile::Content& content, std::uint64_t version);
    void reread(Domain& domain);
    std::uint64_t nextVersion() { return versions_.fetch_add(1, std::memory_order_acq_rel) + 1; }
    bool watch(Domain& domain);
    // The watches a domain's file needs (its folder, each ancestor up to the home, a link's
    // target), under watchMutex_; false when its folder cannot be watched.
    bool addWatches(Domain& domain);
    void retire(std::shared_ptr<const Snapshot> old);
    void freeRetired();
    void takeFileEvents();
    void handleFileEvent(int wd, std::uint32_t mask, std::string_view fileName);
    void noteReload(std::uint64_t version) {
        std::uint64_t seen = lastReload_.load(std::memory_order_relaxed);
        while (seen < version && !lastReload_.compare_exchange_weak(seen, version, std::memory_order_acq_rel)) {
        }
    }
    // The domain's file is read once more, where reloads are made.
    void askToReadAgain(Domain& domain);
    void startWatcher();

    Desktop& desktop_;
    // Pending changes are written from the preferences daemon's queue, not the agent's.
    QueueIdentityRef queue_;
    std::map<std::string, std::shared_ptr<Domain>, std::less<>> domains_;
    std::set<std::string, std::less<>> unopenable_;
    std::map<std::string, platform::UserDefaultsRef, std::less<>> handles_;
    std::string lastOpenedName_;
    platform::UserDefaultsRef lastOpened_;
    // Watches the suites' folders; -1 when inotify is not to be had (reads then look at the
    // file each time, as they would without it).
    int inotify_ = -1;
    std::map<std::string, int, std::less<>> watches_;  // folder -> watch descriptor, under watchMutex_
    std::mutex watchMutex_;
    std::atomic<std::uint64_t> versions_{0};
    // The version of the latest reload begun.
    std::atomic<std::uint64_t> lastReload_{0};
    // Real time only: the thread that takes the events and reloads, as the platform's
    // preferences daemon does in a process of its own.
    std::unique_ptr<Watcher> watcher_;
    std::function<void()> afterWrite_;
    platform::Duration backgroundReadTime_{0};
};

}  // namespace sim

// The simulated user-defaults system: suites as property-list files under the simulated home,
// one in-memory domain per suite shared by every handle the agent opens. Used on the thread
// that drives the desktop (every simulated queue runs there). Each domain publishes the file's
// parsed content as a snapshot, and the suite's folder is watched (inotify): a read never
// stats or parses the file. In real time a thread of its own takes the events, reloads a
// changed file and publishes the new snapshot; a read is one atomic load. In virtual time a
// read first takes the pending events (one non-blocking read) and reloads a changed file
// there and then, so that the change applies to that read in every run alike.
#pragma once

#include <atomic>
#include <cstdint>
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

    // The file behind a suite.
    std::filesystem::path suitePath(std::string_view suiteName) const;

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
    // How a write made on the calling thread waits for another process's lock.
    store::LockWaiting lockWaitingHere() const;
    struct Snapshot {
        store::PreferencesFile::Content content;
        std::uint64_t version = 0;  // later reads and writes publish higher versions
        // What the derivations made of the content, each with the value it was made from.
        struct Made {
            std::string key;
            std::optional<platform::Value> source;
            std::shared_ptr<const void> made;
        };
        std::vector<Made> derived;
    };
    std::shared_ptr<const Snapshot> snapshotOf(Domain& domain);
    std::vector<Snapshot::Made> derive(Domain& domain, const store::PreferencesFile::Content& content,
                                       const Snapshot* previous);
    void setDerivation(Domain& domain, std::string_view key, platform::UserDefaultsSuite::Derivation derivation);
    struct Watcher;
    // The file's content as this process sees it now.
    store::PreferencesFile::Content contentOf(Domain& domain);
    void publish(Domain& domain, const store::PreferencesFile::Content& content, std::uint64_t version);
    void reread(Domain& domain);
    std::uint64_t nextVersion() { return versions_.fetch_add(1, std::memory_order_acq_rel) + 1; }
    bool watch(Domain& domain);
    void takeFileEvents();
    void handleFileEvent(int wd, std::uint32_t mask, std::string_view fileName);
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
    // Real time only: the thread that takes the events and reloads, as the platform's
    // preferences daemon does in a process of its own.
    std::unique_ptr<Watcher> watcher_;
};

}  // namespace sim

// Settings suites kept in property-list files, one in-memory domain per suite shared by every
// handle: the file's content published as a snapshot that a read takes with one atomic load,
// the folder watch that keeps it current (the file's folder, its ancestors up to a root, a
// link's target), this process's pending changes with the basis each was made on, and their
// flush a second later on the host's queue. A desktop backend supplies what differs (SuiteHost):
// its paths, its queues and clock, how a write waits for another process's lock, where lines go.
//
// In real time a thread of its own takes the folder events, reloads a changed file, publishes
// the new snapshot and frees the old one. In virtual time the host has the pending events taken
// (takeFileEvents) before each step of its scheduler, and a changed file is reloaded at the next
// read, so that the change applies alike in every run. Handles: any queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Platform/Dispatch.h"
#include "Platform/UserDefaults.h"
#include "Store/FolderWatch.h"
#include "Store/PreferencesFile.h"
#include "Store/SuiteSnapshot.h"

namespace store {

// What a backend gives the suites. Called on any thread the suites run on.
class SuiteHost {
public:
    virtual ~SuiteHost() = default;
    // The file behind a suite whose name is a safe file name.
    virtual std::filesystem::path suitePath(std::string_view suiteName) = 0;
    // Runs the task on the suites' own serial queue after `delay` (zero: at once); the token
    // cancels it. Writes there happen off the agent's queues.
    virtual std::uint64_t runLater(platform::Duration delay, platform::Task task) = 0;
    // Cancels a task runLater gave, where the queue can; a flush that runs anyway finds
    // nothing to do.
    virtual void cancel(std::uint64_t token) = 0;
    virtual void runOnMain(platform::Task task) = 0;
    // How a write made on the calling thread waits for another process's lock.
    virtual LockWaiting lockWaitingHere() = 0;
    // Virtual time: whether a read on the calling thread takes the pending events first (one
    // that the scheduler's steps do not cover).
    virtual bool takesEventsAtRead() { return false; }
    // On the suites' queue, before a read in the background (the time a large file takes).
    virtual void beforeBackgroundRead() {}
    // A key this process wrote reached the file.
    virtual void written(std::string_view key) { (void)key; }
    // A line for the system log: why a write did not happen.
    virtual void log(std::string_view line) = 0;
};

struct FileSuitesOptions {
    // Ancestors of a suite's file are watched up to this folder (the home); none when empty.
    std::filesystem::path watchRoot;
    // Real time: a watching thread reloads. Virtual time: reads reload.
    bool isRealTime = true;
};

class FileSuites {
public:
    FileSuites(SuiteHost& host, FileSuitesOptions options);
    ~FileSuites();
    FileSuites(const FileSuites&) = delete;
    FileSuites& operator=(const FileSuites&) = delete;

    // Null for a name that would step out of its folder (empty, ".", "..", a slash or a NUL).
    platform::UserDefaultsRef openSuite(std::string_view suiteName);
    // Writes every pending change out now (termination does this).
    void flushAll();
    // Handles given out so far are given out no more (another call may refuse a suite).
    void forgetHandles();
    // The process ended: a new one reads its suites afresh.
    void forgetDomains();

    // Ends the suites' work before the host goes: no task of theirs starts any more, the ones
    // running on the host's queues are waited for (a write may wait for another process's
    // lock), and handles left read the file themselves. For a host whose queues run on threads
    // of their own; a simulated queue parked mid-task would wait for the waiting thread.
    void detach();

    // Virtual time: takes the folder events pending now, without waiting.
    void takeFileEvents();
    // Whether a watching thread takes the events (otherwise the host has them taken).
    bool hasWatchingThread() const { return watcher_ != nullptr; }

    // Tests: runs on the writing thread after each write of this process has reached the file
    // and before what it saw is published, where another process's write can come between.
    void setAfterWriteForTesting(std::function<void()> hook) { afterWrite_ = std::move(hook); }

    class Domain;

private:
    class Suite;
    struct Watcher;

    bool flush(Domain& domain);
    void scheduleFlush(const std::shared_ptr<Domain>& domain);
    void cancelFlush(Domain& domain);
    void settleAndCancel(Domain& domain, const KeyChanges& written);
    platform::ModifyResult modify(Domain& domain, std::string_view key, const platform::ValueChange& change);
    void modifyInBackground(const std::shared_ptr<Domain>& domain, std::string key, platform::ValueChange change,
                            platform::ModifyCompletion completion);
    void loadInBackground(const std::shared_ptr<Domain>& domain, platform::Task completion);
    void reportFailure(const Domain& domain, WriteResult result);
    // A write of this process under the domain's file lock: numbered before it looks at the
    // file, published with what it saw.
    WriteResult write(Domain& domain, const std::function<WriteResult(PreferencesFile&)>& writeFile);

    // The file's content as this process sees it now, its snapshot current.
    std::shared_ptr<const SuiteSnapshot> snapshotOf(Domain& domain);
    void publish(Domain& domain, const PreferencesFile::Content& content, std::uint64_t version);
    void reread(Domain& domain);
    std::uint64_t nextVersion() { return versions_.fetch_add(1, std::memory_order_acq_rel) + 1; }
    void noteReload(std::uint64_t version);
    bool watch(Domain& domain);
    // Sets the domain's watches up from its path as it is now, under watchMutex_; false when
    // its folder cannot be watched.
    bool addWatches(Domain& domain);
    void retire(std::shared_ptr<const SuiteSnapshot> old);
    void freeRetired();
    void handleFileEvent(int wd, std::uint32_t mask, std::string_view fileName);
    // The domain's file is read once more, where reloads are made.
    void askToReadAgain(Domain& domain);
    void startWatcher();
    void runWatcher();
    void stopWatcher();
    void clearOwners();
    // The task, run only while the suites are not detached, and counted while it runs.
    platform::Task guarded(platform::Task task);

    SuiteHost& host_;
    const FileSuitesOptions options_;
    // Guards the domains and handles: suites may be opened from any queue.
    std::mutex openMutex_;
    std::map<std::string, std::shared_ptr<Domain>, std::less<>> domains_;
    std::map<std::string, platform::UserDefaultsRef, std::less<>> handles_;
    std::string lastOpenedName_;
    platform::UserDefaultsRef lastOpened_;
    FolderWatch folderWatch_;
    // Guards every domain's triggers, which events are matched against.
    std::mutex watchMutex_;
    std::atomic<std::uint64_t> versions_{0};
    // The version of the latest reload begun.
    std::atomic<std::uint64_t> lastReload_{0};
    // Real time only: the thread that takes the events and reloads, as the platform's
    // preferences daemon does in a process of its own.
    std::unique_ptr<Watcher> watcher_;
    std::function<void()> afterWrite_;
    // The tasks of the suites' own that run now, for detach to wait for.
    struct Running {
        std::mutex mutex;
        std::condition_variable idle;
        int count = 0;
        bool isEnded = false;
    };
    std::shared_ptr<Running> running_ = std::make_shared<Running>();
};

}  // namespace store

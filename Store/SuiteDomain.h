// One file-backed suite's in-memory domain: the file as every process sees it, plus the
// changes this process made that are not written yet. Internal to FileSuites; any thread, under
// the locks each field names.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Value.h"
#include "Store/FileSuites.h"
#include "Store/FolderWatch.h"
#include "Store/PreferencesFile.h"
#include "Store/SuiteSnapshot.h"

namespace store {

class FileSuites::Domain {
public:
    Domain(FileSuites& owner, const std::filesystem::path& path, bool realTime)
        : owner(&owner), isRealTime(realTime), file(path), reader(path) {}

    // Cleared when the suites go away before a handle does.
    std::atomic<FileSuites*> owner;
    std::weak_ptr<Domain> self;
    const bool isRealTime;
    // The writes' instance, under fileMutex in real time (lockFile).
    std::mutex fileMutex;
    PreferencesFile file;
    // The reads of the file made here (virtual time, or unwatched): an instance of their own,
    // so that a read never meets a write under way in the same instance (a write waiting for
    // another process's lock parks its queue mid-write in virtual time). Under readerMutex.
    std::mutex readerMutex;
    PreferencesFile reader;
    // Virtual time: a write is under way in `file` (it may be parked on another process's lock).
    bool isWriting = false;
    // Under mutex: the agent's queues make changes while the suites' queue writes them.
    std::mutex mutex;
    std::atomic<bool> hasPending{false};
    KeyChanges pending;
    // Each pending key's value in the file as it was when the change was made: a file that
    // holds something else by the write was written since by another process, whose later
    // write wins, as the platform orders writes of a key by when they were made.
    KeyChanges basis;
    std::optional<std::uint64_t> flushTask;
    // The file's content as last read or written, for reads to take without a look at the file.
    SuitePublication publication;
    // Held while the watches are set up and the first read made: a read waits for a load
    // under way in the background rather than read the file a second time.
    std::mutex loadMutex;
    // Whether the watches are set up; false while they are not (the folder is missing, or the
    // watches must be set up again).
    std::atomic<bool> isWatched{false};
    // Under the owner's watchMutex_: the watches whose events change what the file reads.
    WatchTriggers triggers;
    // Virtual time: an event named the file since the snapshot was taken.
    bool stale = false;

    // Reads once the suites are gone: the file itself, each time.
    PreferencesFile::Content readAlone() {
        std::lock_guard lock(readerMutex);
        return reader.read();
    }
    // The writing instance's lock, in real time only: in virtual time one queue runs at a
    // time, and a write that waits for another process's lock parks its queue holding it,
    // which another write (the main queue's, at termination) would then wait for for ever.
    std::unique_lock<std::mutex> lockFile() {
        if (!isRealTime) return {};
        return std::unique_lock<std::mutex>(fileMutex);
    }
    // Under mutex: the key's value in what this process saw when it made the change.
    void noteBasis(std::string_view key, const platform::Dictionary& seen) {
        const platform::Value* value = platform::find(seen, key);
        basis.insert_or_assign(std::string(key), value ? std::optional<platform::Value>(*value) : std::nullopt);
    }
    // Under mutex. The changes that were written, or lost to later writes, are settled; a key
    // changed again since `written` was taken stays pending.
    void settle(const KeyChanges& written) {
        for (const auto& [key, value] : written) {
            auto it = pending.find(key);
            if (it == pending.end()) continue;
            if (it->second != value) {
                // Changed again while the write was under way, on top of what it wrote: that
                // is the value the later change saw, not another process's.
                basis.insert_or_assign(key, value);
                continue;
            }
            pending.erase(it);
            if (auto seen = basis.find(key); seen != basis.end()) basis.erase(seen);
        }
        hasPending.store(!pending.empty(), std::memory_order_release);
    }
    std::optional<platform::Value> pendingValue(std::string_view key) {
        if (!hasPending.load(std::memory_order_acquire)) return std::nullopt;
        std::lock_guard lock(mutex);
        if (auto it = pending.find(key); it != pending.end()) return it->second;
        return std::nullopt;
    }
    bool isPending(std::string_view key) {
        if (!hasPending.load(std::memory_order_acquire)) return false;
        std::lock_guard lock(mutex);
        return pending.contains(key);
    }
};

}  // namespace store

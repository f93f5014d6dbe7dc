// One preferences suite's property-list file, as every process that shares it sees it. Used by
// the simulated desktop and by programs that play another process's part. Not thread-safe: one
// instance per thread; processes coordinate through the file lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/UserDefaults.h"
#include "Platform/Value.h"
#include "Store/BinaryPropertyList.h"
#include "Store/PropertyListConversion.h"

namespace store {

// "<home>/Library/Group Containers/<suite>/Library/Preferences/<suite>.plist", the path macOS
// uses for an application-group suite.
std::filesystem::path suiteFilePath(const std::filesystem::path& home, std::string_view suite);

// Changes to merge: a value to store, or nothing to remove the key.
using KeyChanges = std::map<std::string, std::optional<platform::Value>, std::less<>>;

enum class WriteResult {
    written,     // the file holds the result (also when there was nothing to change)
    unreadable,  // the file exists but does not parse: it is left byte-identical
    // The file parses but holds what a rewrite could not carry (text that is not UTF-8 or has
    // NUL characters, a date beyond 32-bit seconds, an integer beyond 64 bits): it is left
    // byte-identical rather than have another process's values altered.
    unrepresentable,
    busy,   // another process held the lock past the wait: nothing was written, try again later
    failed  // the file, its folder or its lock could not be written
};

// How long a write waits for another process's lock before it fails, on a thread that must go
// on (at worst a click on the main thread, well inside the platform's one-second limit on event
// callbacks). A writer that holds the lock rewrites one settings file: a few milliseconds at
// realistic sizes, though a companion rewriting a list of 50 000 records holds it half a second.
inline constexpr std::chrono::milliseconds kLockWait{100};
// The wait of a write that nothing waits for (off the main thread, or a program of its own):
// long enough for a queue of such writers, bounded for a process that holds it for ever.
inline constexpr std::chrono::milliseconds kPatientLockWait{5000};

// How a write waits for the lock: for how long at most, and how the time between tries passes.
// Without a pause the calling thread sleeps; a caller on a simulated queue passes its
// scheduler's wait, so that virtual time moves and other queues go on meanwhile.
struct LockWaiting {
    std::chrono::milliseconds limit = kLockWait;
    std::function<void(std::chrono::microseconds)> pause;
    // With a pause, a first part of the wait slept on the calling thread all the same, before
    // the limit's time begins: in virtual time the lock's holder is a real process, whose
    // ordinary write ends in real time, while virtual time passes only when the scheduler moves.
    std::chrono::milliseconds sleptFirst{0};
};

class PreferencesFile {
public:
    explicit PreferencesFile(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }

    // The file's content. Revalidated with one stat: unchanged files are not read again, and a
    // change another process made is seen at once. A missing file reads as empty; one that
    // does not parse reads as empty with readable false.
    struct Content {
        std::shared_ptr<const platform::Dictionary> values;
        bool readable = true;
    };
    Content read();
    // What the last read or write of this instance saw, without a look at the file.
    const Content& lastSeen() const { return cached_; }
    // Whether both instances last saw the same file (by its stamp).
    bool sawTheSameFileAs(const PreferencesFile& other) const {
        return stamp_ && other.stamp_ && *stamp_ == *other.stamp_;
    }
    // Drops what this instance last saw: the next read or write reads the file again.
    void forget();

    // Merges the changes into the file's current content under an exclusive lock on
    // "<file>.lock" (opened without following a link, waited for as lockWaiting says) and
    // replaces the file atomically (temporary file, fsync, rename,
    // fsync of the folder), keeping its mode and format; a new file is binary with mode 0600,
    // its missing folders are created 0700. Changes that leave the content as it is write
    // nothing. A file that does not parse, or whose values a rewrite would alter, is never
    // written. With a basis (a key's value, or nothing for absent, as this process saw it when
    // it made the change), a key that now holds something else was written by another process
    // after the change was made: that later write wins, and the key is named in superseded.
    WriteResult merge(const KeyChanges& changes, const KeyChanges* basis = nullptr,
                      std::vector<std::string>* superseded = nullptr);

    // One guarded read-modify-write of a key under the same lock, against the file as it is
    // now: the change gets the key's current value (null when absent) and gives the new one, or
    // nothing to leave the file untouched. It runs under the lock, so it must not write this
    // file itself (such a write fails rather than wait for ever).
    WriteResult modify(std::string_view key, const platform::ValueChange& change, platform::ModifyResult* outcome);

    // How the writes of this instance wait for another process's lock (kLockWait, sleeping).
    void setLockWaiting(LockWaiting waiting) { lockWaiting_ = std::move(waiting); }
    const LockWaiting& lockWaiting() const { return lockWaiting_; }

    // Why the last write did not happen, for a log line: the value that cannot be carried, or
    // the lock that could not be taken. Empty when there is nothing more to say.
    const std::string& problem() const { return problem_; }

private:
    struct Current;
    struct Stamp {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = -1;
        std::int64_t modifiedNs = 0;
        // A rewrite in place can keep the other three and the modification time (which anyone
        // can set back); the change time moves with every write.
        std::int64_t changedNs = 0;
        bool operator==(const Stamp&) const = default;
    };
    struct Remembered;

    WriteResult lockedWrite(const std::function<WriteResult(Current&)>& write);
    WriteResult readCurrent(Current& current);
    WriteResult replace(const Current& current, std::shared_ptr<const platform::Dictionary> values);
    bool confirms(int fd, const Stamp& stamp, std::int64_t sampledNs);
    void remember(Remembered remembered);
    static Remembered nothingRead(std::optional<Stamp> stamp, bool readable);

    std::filesystem::path path_;
    // The stamp of what cached_ holds; a missing file has the default stamp (size -1).
    std::optional<Stamp> stamp_;
    Content cached_;
    // The format of the file cached_ came from, when it came from one.
    std::optional<FileFormat> cachedFormat_;
    std::string cachedUncarried_;
    // Whether the stamp alone proves the file unchanged. A file changed within the clock tick
    // in which it was read (or written) can change again in that tick without moving its
    // stamp; until a later look confirms it by its bytes (kept here), the cache is not trusted.
    bool trusted_ = false;
    std::string unconfirmedBytes_;
    std::string problem_;
    bool insideChange_ = false;
    LockWaiting lockWaiting_;
};

// The log line for a write that did not happen: "Preferences file <path> ..." with why, and the
// file's problem where it names one.
std::string writeFailureLine(const PreferencesFile& file, WriteResult result);

}  // namespace store

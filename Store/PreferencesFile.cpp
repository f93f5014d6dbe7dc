#include "Store/PreferencesFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace store {

namespace fs = std::filesystem;
using platform::Array;
using platform::Dictionary;
using platform::Value;

std::filesystem::path suiteFilePath(const std::filesystem::path& home, std::string_view suite) {
    std::string file(suite);
    file += ".plist";
    return home / "Library" / "Group Containers" / std::string(suite) / "Library" / "Preferences" / file;
}

// ---------------------------------------------------------------------------------------------
// The file

namespace {

const std::shared_ptr<const Dictionary>& emptyDictionary() {
    static const auto empty = std::make_shared<const Dictionary>();
    return empty;
}

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    ~FileDescriptor() { close(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now, telling whether the close reported an error.
    bool close() {
        int fd = std::exchange(fd_, -1);
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_ = -1;
};

// The whole file from its start, whatever has been read from the descriptor before.
bool readAll(int fd, std::size_t sizeHint, std::string& out) {
    out.clear();
    out.resize(sizeHint + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) out.resize(out.size() * 2 + 4096);
        ssize_t got = ::pread(fd, out.data() + used, out.size() - used, static_cast<off_t>(used));
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    out.resize(used);
    return true;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

// Opens the file for reading without waiting on it: a FIFO or a device at the path would block
// an ordinary open (or the read after it) for ever. Only a regular file is read.
FileDescriptor openForReading(const fs::path& path, struct stat& st) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return fd;
    if (::fstat(fd.get(), &st) != 0) {
        fd.close();
        errno = EIO;
    }
    return fd;
}

// The clock file times are taken from: a file whose change time is not before it was read in
// this tick of it.
std::int64_t coarseNowNs() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

enum class LockOutcome { locked, busy, failed };

// Tries the lock until the limit, pausing between tries as the caller says. Polled rather than
// waited for in a blocking flock: such a wait can be ended only by the lock coming free (or a
// signal), so a thread left in it could be neither stopped at the deadline nor joined. Tries
// come often, so that a writer that locks again soon after letting go does not keep the lock
// from us for the whole wait.
LockOutcome waitForLock(int fd, const LockWaiting& waiting) {
    constexpr std::chrono::microseconds kFirstPause{250};
    constexpr std::chrono::microseconds kLongestPause{5000};
    auto tryLock = [fd]() -> std::optional<LockOutcome> {
        for (;;) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockOutcome::locked;
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) return LockOutcome::failed;
            return std::nullopt;
        }
    };
    // The part slept on this thread, in real time, whatever the pause.
    const auto sleptUntil = std::chrono::steady_clock::now() + (waiting.pause ? waiting.sleptFirst : waiting.limit);
    std::chrono::microseconds pause = kFirstPause;
    for (;;) {
        if (auto outcome = tryLock()) return *outcome;
        if (std::chrono::steady_clock::now() >= sleptUntil) break;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kLongestPause);
    }
    if (!waiting.pause) return LockOutcome::busy;
    // The rest in the waiter's own time, which is virtual time on a simulated queue.
    std::chrono::microseconds waited{0};
    pause = kFirstPause;
    while (waited < waiting.limit) {
        waiting.pause(pause);
        waited += pause;
        pause = std::min(pause * 2, kLongestPause);
        if (auto outcome = tryLock()) return *outcome;
    }
    return LockOutcome::busy;
}

std::string describedLimit(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

// The exclusive lock every writer of the file takes. It sits in its own file because the
// property list itself is replaced by rename, and a lock on a replaced inode guards nothing.
// A link at its path is refused rather than followed, and another process's lock is waited
// for a bounded time only.
FileDescriptor lockFile(const fs::path& file, const LockWaiting& waiting, std::string& problem, bool& isBusy) {
    fs::path lockPath = file;
    lockPath += ".lock";
    FileDescriptor fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) {
        problem = errno == ELOOP ? "its lock file " + lockPath.string() + " is a symbolic link"
                                 : "its lock file " + lockPath.string() + " cannot be opened";
        return {};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        problem = "its lock file " + lockPath.string() + " is not a plain file";
        return {};
    }
    const LockOutcome outcome = waitForLock(fd.get(), waiting);
    if (outcome == LockOutcome::locked) return fd;
    isBusy = outcome == LockOutcome::busy;
    if (!isBusy) {
        problem = "its lock file " + lockPath.string() + " cannot be locked";
        return {};
    }
    problem = "another process has held its lock for over " + describedLimit(waiting.limit);
    return {};
}

// Creates the missing folders of the path, each 0700 whatever the umask: the settings are
// this user's alone. Folders that exist are left as they are.
bool makeFolders(const fs::path& folder) {
    fs::path built;
    for (const fs::path& part : folder) {
        built /= part;
        struct stat st {};
        if (::stat(built.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return false;
            continue;
        }
        if (errno != ENOENT) return false;
        if (::mkdir(built.c_str(), 0700) != 0) {
            if (errno != EEXIST) return false;
            continue;  // made by another process meanwhile
        }
        ::chmod(built.c_str(), 0700);
    }
    return true;
}

std::string temporaryPrefix(const fs::path& file) {
    std::string prefix = ".";
    prefix += file.filename().string();
    prefix += '.';
    return prefix;
}
constexpr std::size_t kTemporarySuffixLength = 6;  // mkstemp's XXXXXX

// Under the lock no other writer has a temporary file open, so any left is from a writer that
// was killed mid-write.
void removeAbandonedTemporaries(const fs::path& file) {
    DIR* folder = ::opendir(file.parent_path().c_str());
    if (!folder) return;
    const std::string prefix = temporaryPrefix(file);
    while (const dirent* entry = ::readdir(folder)) {
        std::string_view name = entry->d_name;
        if (name.size() == prefix.size() + kTemporarySuffixLength && name.starts_with(prefix)) {
            ::unlinkat(::dirfd(folder), entry->d_name, 0);
        }
    }
    ::closedir(folder);
}

}  // namespace

struct PreferencesFile::Current {
    bool exists = false;
    std::shared_ptr<const Dictionary> values = emptyDictionary();
    FileFormat format = FileFormat::binary;
    mode_t mode = 0600;
};

// What the cache is set to: a file's content with what a rewrite of it needs.
struct PreferencesFile::Remembered {
    std::optional<Stamp> stamp;
    Content content;
    std::optional<FileFormat> format;
    std::string uncarried;
    // When the file was looked at (the coarse clock, sampled before the look), and its bytes.
    std::int64_t sampledNs = 0;
    std::string bytes;
};

namespace {

// A cache of no content: a missing file (readable), or one that could not be looked at.
template <class Remembered, class Stamp>
Remembered nothingReadAs(std::optional<Stamp> stamp, bool readable) {
    Remembered remembered;
    remembered.stamp = stamp;
    remembered.content = PreferencesFile::Content{emptyDictionary(), readable};
    return remembered;
}

}  // namespace

PreferencesFile::Remembered PreferencesFile::nothingRead(std::optional<Stamp> stamp, bool readable) {
    return nothingReadAs<Remembered>(stamp, readable);
}

PreferencesFile::PreferencesFile(std::filesystem::path path) : path_(std::move(path)) {
    cached_.values = emptyDictionary();
}

void PreferencesFile::forget() { remember(nothingRead(std::nullopt, true)); }

namespace {

template <class Stamp>
Stamp stampOf(const struct stat& st) {
    Stamp stamp;
    stamp.device = static_cast<std::uint64_t>(st.st_dev);
    stamp.inode = static_cast<std::uint64_t>(st.st_ino);
    stamp.size = static_cast<std::int64_t>(st.st_size);
    stamp.modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    stamp.changedNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    return stamp;
}

struct Loaded {
    std::string bytes;
    ParsedPropertyList parsed;
    std::shared_ptr<const Dictionary> values;  // null: the bytes do not parse to a dictionary
};

Loaded load(int fd, const struct stat& st) {
    Loaded loaded;
    if (!S_ISREG(st.st_mode) || !readAll(fd, static_cast<std::size_t>(st.st_size), loaded.bytes)) return loaded;
    loaded.parsed = parsePropertyListExactly(loaded.bytes);
    if (loaded.parsed.value) loaded.values = loaded.parsed.value->dictionaryRef();
    return loaded;
}

}  // namespace

void PreferencesFile::remember(Remembered remembered) {
    stamp_ = remembered.stamp;
    cached_ = std::move(remembered.content);
    cachedFormat_ = remembered.format;
    cachedUncarried_ = std::move(remembered.uncarried);
    // A missing file has no bytes to change within a tick; an existing one is trusted by its
    // stamp only once its change time lies before a look at it.
    trusted_ = !stamp_ || *stamp_ == Stamp{} || stamp_->changedNs < remembered.sampledNs;
    unconfirmedBytes_ = trusted_ ? std::string() : std::move(remembered.bytes);
}

bool PreferencesFile::confirms(int fd, const Stamp& stamp, std::int64_t sampledNs) {
    if (!stamp_ || *stamp_ != stamp) return false;
    if (trusted_) return true;
    std::string bytes;
    if (!readAll(fd, unconfirmedBytes_.size(), bytes) || bytes != unconfirmedBytes_) return false;
    if (stamp.changedNs < sampledNs) {
        trusted_ = true;
        unconfirmedBytes_ = std::string();
    }
    return true;
}

PreferencesFile::Content PreferencesFile::read() {
    const std::int64_t sampledNs = coarseNowNs();
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            if (stamp_ != Stamp{}) remember(nothingRead(Stamp{}, true));
            return cached_;
        }
        remember(nothingRead(std::nullopt, false));
        return cached_;
    }
    if (trusted_ && stamp_ && *stamp_ == stampOf<Stamp>(st)) return cached_;

    FileDescriptor fd = openForReading(path_, st);
    if (!fd) {
        bool missing = errno == ENOENT;
        remember(nothingRead(missing ? std::optional<Stamp>(Stamp{}) : std::nullopt, missing));
        return cached_;
    }
    // The stamp of the file actually opened: it may have been replaced since the stat.
    const Stamp stamp = stampOf<Stamp>(st);
    if (!S_ISREG(st.st_mode)) {
        remember(nothingRead(std::nullopt, false));
        return cached_;
    }
    if (cached_.readable && confirms(fd.get(), stamp, sampledNs)) return cached_;
    Loaded loaded = load(fd.get(), st);
    if (loaded.values) {
        remember(Remembered{stamp, Content{std::move(loaded.values), true}, loaded.parsed.format,
                            std::move(loaded.parsed.uncarried), sampledNs, std::move(loaded.bytes)});
    } else {
        remember(
            Remembered{stamp, Content{emptyDictionary(), false}, std::nullopt, {}, sampledNs, std::move(loaded.bytes)});
    }
    return cached_;
}

WriteResult PreferencesFile::readCurrent(Current& current) {
    const std::int64_t sampledNs = coarseNowNs();
    struct stat st {};
    FileDescriptor fd = openForReading(path_, st);
    if (!fd) {
        if (errno != ENOENT) return WriteResult::failed;
        current = Current{};
        remember(nothingRead(Stamp{}, true));
        return WriteResult::written;
    }
    if (!S_ISREG(st.st_mode)) {
        remember(nothingRead(std::nullopt, false));
        return WriteResult::unreadable;
    }
    current.exists = true;
    current.mode = st.st_mode & 07777;
    const Stamp stamp = stampOf<Stamp>(st);
    // The file as this process last read or wrote it, its stamp (or, within the tick it was
    // written in, its bytes) confirming it: the tree in hand is its content, and a capture
    // after a capture parses nothing.
    if (cached_.readable && cachedFormat_ && confirms(fd.get(), stamp, sampledNs)) {
        current.values = cached_.values;
        current.format = *cachedFormat_;
        problem_ = cachedUncarried_.empty() ? uncarriedValueIn(Value(current.values)) : cachedUncarried_;
        return problem_.empty() ? WriteResult::written : WriteResult::unrepresentable;
    }
    Loaded loaded = load(fd.get(), st);
    if (!loaded.values) {
        remember(
            Remembered{stamp, Content{emptyDictionary(), false}, std::nullopt, {}, sampledNs, std::move(loaded.bytes)});
        return WriteResult::unreadable;
    }
    // libplist would write such values altered, changing what another process stored.
    problem_ = loaded.parsed.uncarried.empty() ? uncarriedValueIn(Value(loaded.values)) : loaded.parsed.uncarried;
    current.values = loaded.values;
    current.format = loaded.parsed.format;
    remember(Remembered{stamp, Content{std::move(loaded.values), true}, loaded.parsed.format,
                        std::move(loaded.parsed.uncarried), sampledNs, std::move(loaded.bytes)});
    return problem_.empty() ? WriteResult::written : WriteResult::unrepresentable;
}

WriteResult PreferencesFile::replace(const Current& current, std::shared_ptr<const Dictionary> values) {
    std::string bytes = serializePropertyList(Value(values), current.format);
    if (bytes.empty()) return WriteResult::failed;

    const fs::path folder = path_.parent_path();
    std::string temporary = (folder / temporaryPrefix(path_)).string() + std::string(kTemporarySuffixLength, 'X');
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) return WriteResult::failed;
    auto abandon = [&] {
        ::unlink(temporary.c_str());
        return WriteResult::failed;
    };
    if (::fchmod(fd.get(), current.mode) != 0 || !writeAll(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
        return abandon();
    }
    if (::rename(temporary.c_str(), path_.c_str()) != 0) return abandon();
    // The stamp after the rename, which may move the change time; taken on the descriptor, so
    // that it is this file's even if another has replaced it since.
    const std::int64_t sampledNs = coarseNowNs();
    struct stat st {};
    const bool stamped = ::fstat(fd.get(), &st) == 0;
    if (!fd.close() || !stamped) {
        remember(nothingRead(std::nullopt, true));
        return WriteResult::failed;
    }
    // The rename itself is durable only once the folder is.
    if (FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());

    remember(Remembered{
        stampOf<Stamp>(st), Content{std::move(values), true}, current.format, {}, sampledNs, std::move(bytes)});
    return WriteResult::written;
}

WriteResult PreferencesFile::lockedWrite(const std::function<WriteResult(Current&)>& write) {
    problem_.clear();
    // Called from inside modify's change, the lock below would wait on itself.
    if (insideChange_) return WriteResult::failed;
    if (!makeFolders(path_.parent_path())) return WriteResult::failed;
    bool isBusy = false;
    // A copy: in virtual time another queue's write may set the waiting of this instance while
    // this one is parked in its wait.
    const LockWaiting waiting = lockWaiting_;
    FileDescriptor lock = lockFile(path_, waiting, problem_, isBusy);
    if (!lock) return isBusy ? WriteResult::busy : WriteResult::failed;

    Current current;
    if (auto result = readCurrent(current); result != WriteResult::written) return result;
    removeAbandonedTemporaries(path_);
    return write(current);
}

WriteResult PreferencesFile::merge(const KeyChanges& changes, const KeyChanges* basis,
                                   std::vector<std::string>* superseded) {
    return lockedWrite([&](Current& current) {
        Dictionary updated = *current.values;
        std::vector<std::string_view> changedKeys;
        for (const auto& [key, change] : changes) {
            auto it = updated.find(key);
            if (basis) {
                // Another process wrote the key after this change was made: its write is the later.
                if (auto seen = basis->find(key); seen != basis->end()) {
                    const bool same = it == updated.end() ? !seen->second : seen->second && *seen->second == it->second;
                    if (!same) {
                        if (superseded) superseded->push_back(key);
                        continue;
                    }
                }
            }
            if (!change) {
                if (it != updated.end()) {
                    updated.erase(it);
                    changedKeys.push_back(key);
                }
            } else if (it == updated.end()) {
                updated.emplace(key, *change);
                changedKeys.push_back(key);
            } else if (!(it->second == *change)) {
                it->second = *change;
                changedKeys.push_back(key);
            }
        }
        if (changedKeys.empty()) return WriteResult::written;
        return replace(current, std::make_shared<const Dictionary>(std::move(updated)));
    });
}

WriteResult PreferencesFile::modify(std::string_view key, const platform::ValueChange& change,
                                    platform::ModifyResult* outcome) {
    platform::ModifyResult modifyResult = platform::ModifyResult::failed;
    WriteResult result = lockedWrite([&](Current& current) {
        const Value* existing = platform::find(*current.values, key);
        std::optional<Value> next;
        {
            insideChange_ = true;
            struct Reset {
                bool& flag;
                ~Reset() { flag = false; }
            } reset{insideChange_};
            next = change ? change(existing) : std::nullopt;
        }
        if (!next) {
            modifyResult = platform::ModifyResult::unchanged;
            return WriteResult::written;
        }
        if (existing && *existing == *next) {
            modifyResult = platform::ModifyResult::written;
            return WriteResult::written;
        }
        Dictionary updated = *current.values;
        updated.insert_or_assign(std::string(key), std::move(*next));
        WriteResult written = replace(current, std::make_shared<const Dictionary>(std::move(updated)));
        if (written == WriteResult::written) modifyResult = platform::ModifyResult::written;
        return written;
    });
    if (outcome) *outcome = result == WriteResult::written ? modifyResult : platform::ModifyResult::failed;
    return result;
}

std::string writeFailureLine(const PreferencesFile& file, WriteResult result) {
    std::string line = "Preferences file " + file.path().string();
    const std::string& problem = file.problem();
    switch (result) {
        case WriteResult::unreadable:
            line += " cannot be read; not writing to it";
            break;
        case WriteResult::unrepresentable:
            line += " holds values that cannot be written back";
            // Named, so that the user can find the value and mend it.
            if (!problem.empty()) line += " (" + problem + ")";
            line += "; not writing to it";
            break;
        case WriteResult::busy:
        case WriteResult::failed:
        case WriteResult::written:
            line += " could not be written";
            if (!problem.empty()) line += ": " + problem;
            break;
    }
    return line;
}

}  // namespace store

#include "Sim/SimUserDefaults.h"

#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Sim/Desktop.h"
#include "Sim/SimDispatch.h"

namespace sim {

using namespace std::chrono_literals;

// A suite's in-memory domain: the file as every process sees it, plus the changes this process
// made that are not written yet.
class SimUserDefaults::Domain {
public:
    Domain(SimUserDefaults& owner, const std::filesystem::path& path, bool realTime)
        : owner(&owner), isRealTime(realTime), file(path), reader(path) {}

    // Cleared when the user-defaults system goes away before a handle does.
    SimUserDefaults* owner;
    std::weak_ptr<Domain> self;
    const bool isRealTime;
    // The writes' instance, under fileMutex in real time (lockFile).
    std::mutex fileMutex;
    store::PreferencesFile file;
    // The reads of the file made here (virtual time, or unwatched): an instance of their own,
    // so that a read never meets a write under way in the same instance (a write waiting for
    // another process's lock parks its queue mid-write in virtual time). Under readerMutex.
    std::mutex readerMutex;
    store::PreferencesFile reader;
    // Virtual time: a write is under way in `file` (it may be parked on another process's lock).
    bool isWriting = false;
    // Under mutex: the agent's queues make changes while the daemon's queue writes them.
    std::mutex mutex;
    std::atomic<bool> hasPending{false};
    store::KeyChanges pending;
    // Each pending key's value in the file as it was when the change was made: a file that
    // holds something else by the write was written since by another process, whose later
    // write wins, as the platform orders writes of a key by when they were made.
    store::KeyChanges basis;
    std::optional<std::uint64_t> flushTask;
    // The file's content as last read or written, for reads to take without a look at the file.
    std::atomic<std::shared_ptr<const Snapshot>> snapshot;
    // Held while the watches are set up and the first read made: a read waits for a load
    // under way in the background rather than read the file a second time.
    std::mutex loadMutex;
    // The watch on the file's folder; -1 while there is none (the folder is missing, or the
    // watches must be set up again).
    std::atomic<int> watch{-1};
    // Under the owner's watchMutex_: the (watch, name) pairs whose events change what the
    // file holds. The first is the file in its folder; the others (an ancestor folder on the
    // path, a link's target) also move the watches.
    std::vector<std::pair<int, std::string>> triggers;
    // Virtual time: an event named the file since the snapshot was taken.
    bool stale = false;
    // Per key, under derivationMutex: publishers on other threads read them.
    std::mutex derivationMutex;
    std::map<std::string, platform::UserDefaultsSuite::Derivation, std::less<>> derivations;

    store::PreferencesFile::Content content() {
        if (owner) return owner->contentOf(*this);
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
    // Under mutex. `seen` is held by the caller while the value is copied: the watching thread
    // may publish a newer snapshot and drop the last other hold on this one meanwhile.
    void noteBasis(std::string_view key, const store::PreferencesFile::Content& seen) {
        const platform::Value* value = platform::find(*seen.values, key);
        basis.insert_or_assign(std::string(key), value ? std::optional<platform::Value>(*value) : std::nullopt);
    }
    // Under mutex. The changes that were written, or lost to later writes, are settled; a key
    // changed again since `written` was taken stays pending.
    void settle(const store::KeyChanges& written) {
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

class SimUserDefaults::Suite : public platform::UserDefaultsSuite {
public:
    explicit Suite(std::shared_ptr<Domain> domain) : domain_(std::move(domain)) {}

    std::optional<platform::Value> objectForKey(std::string_view key) override {
        if (auto value = domain_->pendingValue(key)) return value;
        if (!domain_->owner) {
            const auto content = domain_->content();
            const platform::Value* value = platform::find(*content.values, key);
            return value ? std::optional<platform::Value>(*value) : std::nullopt;
        }
        // The snapshot is held for the lookup only: what is handed out shares its storage.
        const auto snapshot = domain_->owner->snapshotOf(*domain_);
        if (const platform::Value* value = platform::find(*snapshot->content.values, key)) return *value;
        return std::nullopt;
    }

    void setObject(std::string_view key, platform::Value value) override {
        const auto seen = domain_->content();
        {
            std::lock_guard lock(domain_->mutex);
            domain_->noteBasis(key, seen);
            domain_->pending.insert_or_assign(std::string(key), std::move(value));
            domain_->hasPending.store(true, std::memory_order_release);
        }
        if (domain_->owner) domain_->owner->scheduleFlush(domain_);
    }

    bool synchronize() override {
        if (!domain_->owner) return !domain_->hasPending.load();
        return domain_->owner->flush(*domain_);
    }

    platform::ModifyResult modify(std::string_view key, const platform::ValueChange& change) override {
        if (!domain_->owner) return platform::ModifyResult::failed;
        return domain_->owner->modify(*domain_, key, change);
    }

    void modifyInBackground(std::string_view key, platform::ValueChange change,
                            platform::ModifyCompletion completion) override {
        if (!domain_->owner) {
            if (completion) completion(platform::ModifyResult::failed);
            return;
        }
        domain_->owner->modifyInBackground(domain_, std::string(key), std::move(change), std::move(completion));
    }

    void setDerivation(std::string_view key, Derivation derivation) override {
        if (domain_->owner) domain_->owner->setDerivation(*domain_, key, std::move(derivation));
    }

    std::shared_ptr<const void> derivedForKey(std::string_view key) override {
        if (!domain_->owner || domain_->isPending(key)) return nullptr;
        const auto snapshot = domain_->owner->snapshotOf(*domain_);
        for (const auto& made : snapshot->derived) {
            if (made.key == key) return made.made;
        }
        return nullptr;
    }

    ValueAndDerived objectAndDerivedForKey(std::string_view key) override {
        if (auto value = domain_->pendingValue(key)) return ValueAndDerived{std::move(value), nullptr};
        if (!domain_->owner) return ValueAndDerived{objectForKey(key), nullptr};
        // One snapshot: the work is of the value given.
        const auto snapshot = domain_->owner->snapshotOf(*domain_);
        ValueAndDerived read;
        if (const platform::Value* value = platform::find(*snapshot->content.values, key)) read.value = *value;
        for (const auto& made : snapshot->derived) {
            if (made.key == key) read.derived = made.made;
        }
        return read;
    }

    void loadInBackground(platform::Task completion) override {
        if (!domain_->owner) {
            UserDefaultsSuite::loadInBackground(std::move(completion));
            return;
        }
        domain_->owner->loadInBackground(domain_, std::move(completion));
    }

private:
    std::shared_ptr<Domain> domain_;
};

// What the thread that watches the suites' folders in real time knows: per watched file, the
// domain to publish to and a file instance of its own to read with (an instance is not shared
// between threads), and the snapshots replaced, which it frees once nobody holds them.
struct SimUserDefaults::Watcher {
    struct Entry {
        std::weak_ptr<Domain> domain;
        std::unique_ptr<store::PreferencesFile> reader;
        // A write of this process may have published over a newer reload: read once more.
        bool isAskedAgain = false;
    };
    std::mutex mutex;
    std::vector<Entry> entries;
    std::vector<std::shared_ptr<const Snapshot>> retired;  // under mutex
    int wake = -1;  // an eventfd: the thread ends, or an entry is asked to read again
    std::atomic<bool> quit{false};
    std::thread thread;
};

SimUserDefaults::SimUserDefaults(Desktop& desktop)
    : desktop_(desktop),
      queue_(std::make_shared<const QueueIdentity>(QueueIdentity{0, "cfprefsd", true, false, true})),
      inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (inotify_ >= 0 && desktop_.scheduler().clock() == ClockKind::realClock) startWatcher();
    if (inotify_ >= 0 && !watcher_) desktop_.scheduler().setBeforeEachStep([this] { takeFileEvents(); });
}

SimUserDefaults::~SimUserDefaults() {
    if (!watcher_) desktop_.scheduler().setBeforeEachStep(nullptr);
    if (watcher_) {
        watcher_->quit = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(watcher_->wake, &one, sizeof one);
        watcher_->thread.join();
        ::close(watcher_->wake);
    }
    // Pending flush tasks find no owner and do nothing; the scheduler may already be gone.
    for (auto& [name, domain] : domains_) domain->owner = nullptr;
    if (inotify_ >= 0) ::close(inotify_);
}

store::PreferencesFile::Content SimUserDefaults::contentOf(Domain& domain) { return snapshotOf(domain)->content; }

std::shared_ptr<const SimUserDefaults::Snapshot> SimUserDefaults::snapshotOf(Domain& domain) {
    // Virtual time: the scheduler takes the events before each step, so that a task's reads
    // (a key's) make no system call; the driving thread, which stands for the main thread
    // between tasks, takes them at each read.
    if (!watcher_ && !desktop_.scheduler().isOnAgentThread()) takeFileEvents();
    if (domain.watch.load(std::memory_order_acquire) < 0 && !watch(domain)) {
        // Unwatched, the file is looked at on each read, as before there was a watch.
        reread(domain);
    } else if (domain.stale) {
        // Virtual time: the change applies to the very read that follows it, every run alike.
        domain.stale = false;
        reread(domain);
    }
    return domain.snapshot.load(std::memory_order_acquire);
}

std::vector<store::DerivedValue> SimUserDefaults::derive(Domain& domain, const store::PreferencesFile::Content& content,
                                                         const Snapshot* previous) {
    store::SuiteDerivations derivations;
    {
        std::lock_guard lock(domain.derivationMutex);
        for (const auto& [key, derivation] : domain.derivations) derivations.emplace_back(key, derivation);
    }
    return store::deriveValues(derivations, *content.values, previous ? &previous->derived : nullptr);
}

void SimUserDefaults::setDerivation(Domain& domain, std::string_view key,
                                    platform::UserDefaultsSuite::Derivation derivation) {
    {
        std::lock_guard lock(domain.derivationMutex);
        domain.derivations.insert_or_assign(std::string(key), std::move(derivation));
    }
    // Not read yet: the first read makes it, wherever it happens (a load in the background).
    // Otherwise everything is made afresh now, as the replaced derivation may have made this
    // key's work; at the same version, so that a reload under way when this began still lands.
    auto current = domain.snapshot.load(std::memory_order_acquire);
    while (current) {
        auto next = std::make_shared<const Snapshot>(
            Snapshot{current->content, current->version, derive(domain, current->content, nullptr)});
        if (domain.snapshot.compare_exchange_strong(current, next, std::memory_order_acq_rel)) {
            retire(std::move(current));
            break;
        }
    }
}

void SimUserDefaults::reread(Domain& domain) {
    // Numbered before the read: a read that began later, or a write that ended later, wins.
    const std::uint64_t version = nextVersion();
    noteReload(version);
    // In virtual time the writes' instance, whose tree after this process's own write is the
    // one published (the same revision, its derived work kept), unless a write is under way in
    // it; in real time it belongs to the writing thread.
    if (!domain.isRealTime && !domain.isWriting) {
        publish(domain, domain.file.read(), version);
        return;
    }
    std::lock_guard lock(domain.readerMutex);
    publish(domain, domain.reader.read(), version);
}

void SimUserDefaults::publish(Domain& domain, const store::PreferencesFile::Content& content, std::uint64_t version) {
    // A reload that began before a later write of this process must not put back what it read.
    auto current = domain.snapshot.load(std::memory_order_acquire);
    if (current && current->version > version) return;
    auto next = std::make_shared<const Snapshot>(Snapshot{content, version, derive(domain, content, current.get())});
    while (!current || current->version < version) {
        if (domain.snapshot.compare_exchange_weak(current, next, std::memory_order_acq_rel)) {
            retire(std::move(current));
            return;
        }
    }
}

void SimUserDefaults::retire(std::shared_ptr<const Snapshot> old) {
    if (!old) return;
    if (!watcher_) return;  // virtual time: freed here, as everything runs in turn
    // Whichever thread drops the last reference would free the whole tree, the main one too:
    // the watching thread keeps it until nobody else holds it and frees it there.
    {
        std::lock_guard lock(watcher_->mutex);
        watcher_->retired.push_back(std::move(old));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(watcher_->wake, &one, sizeof one);
}

namespace {
// Whether the snapshot is the only holder of its content's containers (and the derivations'
// copies of them): freeing it frees the whole tree.
template <class Snapshot>
bool holdsAlone(const std::shared_ptr<const Snapshot>& snapshot) {
    if (snapshot.use_count() != 1) return false;
    const auto& values = snapshot->content.values;
    if (values && values.use_count() != 1) return false;
    if (!values) return true;
    for (const auto& [key, value] : *values) {
        const void* shared = nullptr;
        long holders = 0;
        if (auto array = value.arrayRef()) {
            shared = array.get();
            holders = array.use_count() - 1;
        } else if (auto dictionary = value.dictionaryRef()) {
            shared = dictionary.get();
            holders = dictionary.use_count() - 1;
        } else {
            continue;
        }
        long own = 1;
        for (const auto& made : snapshot->derived) {
            if (made.source && (made.source->asArray() == shared || made.source->asDictionary() == shared)) ++own;
        }
        if (holders > own) return false;
    }
    return true;
}
}  // namespace

void SimUserDefaults::freeRetired() {
    std::vector<std::shared_ptr<const Snapshot>> freed;
    {
        std::lock_guard lock(watcher_->mutex);
        auto& retired = watcher_->retired;
        for (auto it = retired.begin(); it != retired.end();) {
            if (holdsAlone(*it)) {
                freed.push_back(std::move(*it));
                it = retired.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (freed.empty()) return;
    freed.clear();
    // The tree was many small blocks: hand the pages back, or the next snapshot would land
    // beside the holes and the process would keep both sizes.
    ::malloc_trim(0);
}

bool SimUserDefaults::addWatches(Domain& domain) {
    const std::filesystem::path& path = domain.file.path();
    const std::uint32_t mask = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                               IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
    // Always asked again: after a folder was replaced, its path names another folder.
    auto watchFolder = [&](const std::filesystem::path& folder) -> int {
        const int wd = ::inotify_add_watch(inotify_, folder.c_str(), mask);
        if (wd >= 0) watches_.insert_or_assign(folder.string(), wd);
        return wd;
    };
    std::vector<std::pair<int, std::string>> triggers;
    // Each ancestor up to the home: moving one away and making another in its place changes
    // the file without an event in its folder. A folder that is not there (yet) is heard of
    // through the nearest ancestor that is.
    const std::filesystem::path& home = desktop_.home();
    auto watchAncestors = [&](const std::filesystem::path& file) {
        std::filesystem::path child = file.parent_path();
        for (std::filesystem::path ancestor = child.parent_path();
             !home.empty() && ancestor != child && child != home && ancestor.native().starts_with(home.native());
             child = ancestor, ancestor = ancestor.parent_path()) {
            const int wd = watchFolder(ancestor);
            if (wd >= 0) triggers.emplace_back(wd, child.filename().string());
        }
    };
    const int folder = watchFolder(path.parent_path());
    if (folder < 0) return false;
    triggers.emplace_back(folder, path.filename().string());
    watchAncestors(path);
    // A link's target (and the target's, a few deep), with its ancestors: replacing it, or a
    // folder on its way, changes what the link reads.
    std::filesystem::path link = path;
    for (int depth = 0; depth < 8; ++depth) {
        std::error_code error;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(link, error))) break;
        std::filesystem::path target = std::filesystem::read_symlink(link, error);
        if (error) break;
        if (target.is_relative()) target = link.parent_path() / target;
        const int wd = watchFolder(target.parent_path());
        if (wd >= 0) triggers.emplace_back(wd, target.filename().string());
        watchAncestors(target);
        link = target;
    }
    domain.triggers = std::move(triggers);
    domain.watch.store(folder, std::memory_order_release);
    return true;
}

bool SimUserDefaults::watch(Domain& domain) {
    if (inotify_ < 0) return false;
    std::lock_guard load(domain.loadMutex);
    // A load in the background set it up meanwhile.
    if (domain.watch.load(std::memory_order_acquire) >= 0 && domain.snapshot.load(std::memory_order_acquire)) {
        return true;
    }
    {
        std::lock_guard lock(watchMutex_);
        if (!addWatches(domain)) return false;
    }
    if (watcher_) {
        std::lock_guard lock(watcher_->mutex);
        auto& entries = watcher_->entries;
        const bool known = std::any_of(entries.begin(), entries.end(), [&](const Watcher::Entry& entry) {
            return entry.domain.lock().get() == &domain;
        });
        if (!known) {
            entries.push_back(
                Watcher::Entry{domain.self, std::make_unique<store::PreferencesFile>(domain.file.path()), false});
        }
    }
    // What changed before the watch began is in no event: read after it.
    domain.stale = false;
    reread(domain);
    return true;
}

void SimUserDefaults::takeFileEvents() {
    if (inotify_ < 0) return;
    alignas(inotify_event) std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t got = ::read(inotify_, buffer.data(), buffer.size());
        if (got <= 0) break;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            inotify_event event;
            std::memcpy(&event, buffer.data() + at, sizeof event);
            const char* name = buffer.data() + at + sizeof(inotify_event);
            const std::string_view fileName(name, ::strnlen(name, event.len));
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            handleFileEvent(event.wd, event.mask, fileName);
        }
    }
}

namespace {
enum class Touches { nothing, content, watches };
}  // namespace

void SimUserDefaults::handleFileEvent(int wd, std::uint32_t mask, std::string_view fileName) {
    const bool overflow = (mask & IN_Q_OVERFLOW) != 0;
    const bool folderGone = (mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
    // Under watchMutex_: what the event means for a domain.
    auto touches = [&](const Domain& domain) {
        if (overflow) return Touches::watches;
        for (std::size_t i = 0; i < domain.triggers.size(); ++i) {
            const auto& [watch, name] = domain.triggers[i];
            if (watch != wd) continue;
            if (folderGone) return Touches::watches;
            if (name == fileName) return i == 0 ? Touches::content : Touches::watches;
        }
        return Touches::nothing;
    };
    if (folderGone) {
        std::lock_guard lock(watchMutex_);
        for (auto it = watches_.begin(); it != watches_.end(); ++it) {
            if (it->second != wd) continue;
            if ((mask & IN_IGNORED) == 0) ::inotify_rm_watch(inotify_, wd);
            watches_.erase(it);
            break;
        }
    }
    if (watcher_) {
        // The watching thread: reload here, off every queue of the agent.
        std::vector<std::pair<std::shared_ptr<Domain>, store::PreferencesFile*>> changed;
        {
            std::lock_guard lock(watcher_->mutex);
            auto& entries = watcher_->entries;
            for (auto it = entries.begin(); it != entries.end();) {
                auto domain = it->domain.lock();
                if (!domain) {
                    it = entries.erase(it);
                    continue;
                }
                Touches touched = Touches::nothing;
                {
                    std::lock_guard watchLock(watchMutex_);
                    touched = touches(*domain);
                    // Set up again from the path as it is now; a folder that is gone for good
                    // leaves the domain unwatched, and reads look at the file themselves.
                    if (touched == Touches::watches && !addWatches(*domain)) {
                        domain->watch.store(-1, std::memory_order_release);
                    }
                }
                if (touched != Touches::nothing || it->isAskedAgain) {
                    it->isAskedAgain = false;
                    changed.emplace_back(std::move(domain), it->reader.get());
                }
                ++it;
            }
        }
        // Readers are used on this thread only, and their entries erased on it only.
        for (auto& [domain, reader] : changed) {
            const std::uint64_t version = nextVersion();
            noteReload(version);
            publish(*domain, reader->read(), version);
        }
        return;
    }
    std::lock_guard lock(watchMutex_);
    for (auto& [suite, domain] : domains_) {
        switch (touches(*domain)) {
            case Touches::nothing:
                break;
            case Touches::content:
                domain->stale = true;
                break;
            case Touches::watches:
                // The next read sets the watches up again and reads the file.
                domain->watch.store(-1, std::memory_order_release);
                break;
        }
    }
}

void SimUserDefaults::startWatcher() {
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without a way to end the thread, reads take the events themselves, as in virtual time.
    if (wake < 0) return;
    watcher_ = std::make_unique<Watcher>();
    watcher_->wake = wake;
    watcher_->thread = std::thread([this] {
        // Reloading a long list must not take the core from the agent's threads: it yields to
        // them, as the platform's preferences daemon, another process, would be scheduled.
        [[maybe_unused]] const int ignored = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
        for (;;) {
            bool isWaitingToFree = false;
            {
                std::lock_guard lock(watcher_->mutex);
                isWaitingToFree = !watcher_->retired.empty();
            }
            // A retired snapshot still held by a reader is looked at again a little later.
            std::array<pollfd, 2> fds{pollfd{inotify_, POLLIN, 0}, pollfd{watcher_->wake, POLLIN, 0}};
            if (::poll(fds.data(), fds.size(), isWaitingToFree ? 20 : -1) < 0 && errno != EINTR) return;
            if (watcher_->quit) return;
            if ((fds[1].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t got = ::read(watcher_->wake, &count, sizeof count);
            }
            if ((fds[0].revents & POLLIN) != 0) takeFileEvents();
            bool isAnyAskedAgain = false;
            {
                std::lock_guard lock(watcher_->mutex);
                for (const auto& entry : watcher_->entries) isAnyAskedAgain |= entry.isAskedAgain;
            }
            // A reload asked for by a write: an event that names nothing does it.
            if (isAnyAskedAgain) handleFileEvent(-1, 0, {});
            freeRetired();
        }
    });
}

void SimUserDefaults::askToReadAgain(Domain& domain) {
    if (!watcher_) {
        domain.stale = true;
        return;
    }
    {
        std::lock_guard lock(watcher_->mutex);
        for (auto& entry : watcher_->entries) {
            if (entry.domain.lock().get() == &domain) entry.isAskedAgain = true;
        }
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(watcher_->wake, &one, sizeof one);
}

void SimUserDefaults::loadInBackground(const std::shared_ptr<Domain>& domain, platform::Task completion) {
    // Read where the platform's preferences daemon reads, off the agent's queues; the
    // completion then runs on the main queue.
    std::weak_ptr<Domain> weak = domain;
    desktop_.scheduler().post(queue_, desktop_.now(), [weak, completion = std::move(completion)]() mutable {
        auto strong = weak.lock();
        if (!strong || !strong->owner) return;
        SimUserDefaults& owner = *strong->owner;
        if (owner.backgroundReadTime_ > platform::Duration::zero()) {
            owner.desktop_.scheduler().sleepFor(owner.backgroundReadTime_);
        }
        if (!owner.watch(*strong)) owner.reread(*strong);
        if (!completion) return;
        owner.desktop_.scheduler().post(owner.desktop_.dispatch().mainIdentity(), owner.desktop_.now(),
                                        std::move(completion));
    });
}

platform::UserDefaultsRef SimUserDefaults::openSuite(std::string_view suiteName) {
    // The agent opens its one suite per event: the handle it had comes back at the cost of a
    // comparison.
    if (lastOpened_ && suiteName == lastOpenedName_) return lastOpened_;
    // A name that would step out of its container folder names no suite.
    if (suiteName.empty() || suiteName == "." || suiteName == ".." ||
        suiteName.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
        return nullptr;
    }
    if (unopenable_.contains(suiteName) || desktop_.home().empty()) return nullptr;
    auto it = domains_.find(suiteName);
    if (it == domains_.end()) {
        it = domains_
                 .emplace(std::string(suiteName),
                          std::make_shared<Domain>(*this, suitePath(suiteName),
                                                   desktop_.scheduler().clock() == ClockKind::realClock))
                 .first;
        it->second->self = it->second;
    }
    // Handles hold nothing but their domain, so one per suite serves every caller.
    auto handle = handles_.find(suiteName);
    if (handle == handles_.end()) {
        handle = handles_.emplace(std::string(suiteName), std::make_shared<Suite>(it->second)).first;
    }
    lastOpenedName_ = handle->first;
    lastOpened_ = handle->second;
    return lastOpened_;
}

void SimUserDefaults::flushAll() {
    for (auto& [name, domain] : domains_) flush(*domain);
}

void SimUserDefaults::forgetHandles() {
    lastOpened_.reset();
    lastOpenedName_.clear();
    handles_.clear();
}

void SimUserDefaults::setSuiteOpenable(std::string_view suiteName, bool openable) {
    forgetHandles();
    if (openable) {
        if (auto it = unopenable_.find(suiteName); it != unopenable_.end()) unopenable_.erase(it);
    } else {
        unopenable_.emplace(suiteName);
    }
}

std::filesystem::path SimUserDefaults::suitePath(std::string_view suiteName) const {
    return store::suiteFilePath(desktop_.home(), suiteName);
}

store::LockWaiting SimUserDefaults::lockWaitingHere() const {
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

template <class Write>
store::WriteResult SimUserDefaults::write(Domain& domain, Write&& writeFile) {
    const auto lock = domain.lockFile();
    const std::uint64_t begun = nextVersion();
    domain.file.setLockWaiting(lockWaitingHere());
    const store::WriteResult result = [&] {
        // Cleared also when the process ends during the write and the task unwinds.
        struct Writing {
            bool& flag;
            ~Writing() { flag = false; }
        } writing{domain.isWriting = true};
        return writeFile(domain.file);
    }();
    if (afterWrite_) afterWrite_();
    // The write read the file under its lock: what it saw is the newest there is when it
    // ended, and it is published over any reload that began before it ended, so this
    // process reads its own write at once. A reload that began during the write may have read
    // another process's later write, which this would hide: the file is read once more then.
    const std::uint64_t ended = nextVersion();
    publish(domain, domain.file.lastSeen(), ended);
    if (lastReload_.load(std::memory_order_acquire) > begun) askToReadAgain(domain);
    return result;
}

bool SimUserDefaults::flush(Domain& domain) {
    store::KeyChanges changes;
    store::KeyChanges basis;
    {
        std::lock_guard lock(domain.mutex);
        if (domain.pending.empty()) return true;
        changes = domain.pending;
        basis = domain.basis;
    }
    const store::WriteResult result =
        write(domain, [&](store::PreferencesFile& file) { return file.merge(changes, &basis); });
    if (result != store::WriteResult::written) {
        // The changes stay in memory: a later flush, once the file is repaired, writes them.
        reportFailure(domain, result);
        return false;
    }
    for (const auto& [key, value] : changes) desktop_.record(EffectKind::settingWritten, key);
    bool isSettled = false;
    {
        std::lock_guard lock(domain.mutex);
        domain.settle(changes);
        isSettled = domain.pending.empty();
    }
    if (isSettled) cancelFlush(domain);
    return true;
}

void SimUserDefaults::scheduleFlush(const std::shared_ptr<Domain>& domain) {
    std::lock_guard lock(domain->mutex);
    if (domain->flushTask) return;
    std::weak_ptr<Domain> weak = domain;
    domain->flushTask = desktop_.scheduler().post(queue_, desktop_.now() + 1s, [weak] {
        auto strong = weak.lock();
        if (!strong || !strong->owner) return;
        {
            std::lock_guard taskLock(strong->mutex);
            strong->flushTask.reset();
        }
        strong->owner->flush(*strong);
    });
}

void SimUserDefaults::cancelFlush(Domain& domain) {
    std::optional<std::uint64_t> task;
    {
        std::lock_guard lock(domain.mutex);
        task = std::exchange(domain.flushTask, std::nullopt);
    }
    if (task) desktop_.scheduler().cancel(*task);
}

platform::ModifyResult SimUserDefaults::modify(Domain& domain, std::string_view key,
                                               const platform::ValueChange& change) {
    domain.file.setLockWaiting(lockWaitingHere());
    // The change must see this process's own pending value for the key, so it goes out first.
    std::optional<store::KeyChanges> own;
    store::KeyChanges basis;
    {
        std::lock_guard lock(domain.mutex);
        if (auto it = domain.pending.find(key); it != domain.pending.end()) {
            own.emplace();
            own->emplace(it->first, it->second);
            basis = domain.basis;
        }
    }
    if (own) {
        const store::WriteResult result =
            write(domain, [&](store::PreferencesFile& file) { return file.merge(*own, &basis); });
        if (result != store::WriteResult::written) {
            reportFailure(domain, result);
            return platform::ModifyResult::failed;
        }
        desktop_.record(EffectKind::settingWritten, std::string(key));
        bool isSettled = false;
        {
            std::lock_guard lock(domain.mutex);
            domain.settle(*own);
            isSettled = domain.pending.empty();
        }
        if (isSettled) cancelFlush(domain);
    }
    platform::ModifyResult outcome = platform::ModifyResult::failed;
    const store::WriteResult result =
        write(domain, [&](store::PreferencesFile& file) { return file.modify(key, change, &outcome); });
    if (result != store::WriteResult::written) reportFailure(domain, result);
    if (outcome == platform::ModifyResult::written) desktop_.record(EffectKind::settingWritten, std::string(key));
    return outcome;
}

void SimUserDefaults::modifyInBackground(const std::shared_ptr<Domain>& domain, std::string key,
                                         platform::ValueChange change, platform::ModifyCompletion completion) {
    // On the preferences daemon's queue at once, then the completion on the main queue: the
    // caller's thread takes no lock and writes nothing.
    std::weak_ptr<Domain> weak = domain;
    desktop_.scheduler().post(
        queue_, desktop_.now(),
        [weak, key = std::move(key), change = std::move(change), completion = std::move(completion)]() mutable {
            // Gone with the user-defaults system: the desktop that would run the completion is
            // going too.
            auto strong = weak.lock();
            if (!strong || !strong->owner) return;
            SimUserDefaults& owner = *strong->owner;
            const platform::ModifyResult result = owner.modify(*strong, key, change);
            if (!completion) return;
            owner.desktop_.scheduler().post(owner.desktop_.dispatch().mainIdentity(), owner.desktop_.now(),
                                            [completion = std::move(completion), result] { completion(result); });
        });
}

void SimUserDefaults::reportFailure(const Domain& domain, store::WriteResult result) {
    desktop_.record(EffectKind::systemLog, store::writeFailureLine(domain.file, result));
}

}  // namespace sim

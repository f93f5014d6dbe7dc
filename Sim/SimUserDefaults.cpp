#include "Sim/SimUserDefaults.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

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
    explicit Domain(SimUserDefaults& owner, std::filesystem::path path) : owner(&owner), file(std::move(path)) {}

    // Cleared when the user-defaults system goes away before a handle does.
    SimUserDefaults* owner;
    store::PreferencesFile file;
    store::KeyChanges pending;
    // Each pending key's value in the file as it was when the change was made: a file that
    // holds something else by the write was written since by another process, whose later
    // write wins, as the platform orders writes of a key by when they were made.
    store::KeyChanges basis;
    std::optional<std::uint64_t> flushTask;
    // The file's content as last read or written, for reads to take without a look at the file.
    std::atomic<std::shared_ptr<const Snapshot>> snapshot;
    // The watch on the file's folder; -1 while there is none (the folder is missing, or went).
    // The watching thread clears it when the folder goes.
    std::atomic<int> watch{-1};
    // Virtual time: an event named the file since the snapshot was taken.
    bool stale = false;
    // Per key, under derivationMutex: publishers on other threads read them.
    std::mutex derivationMutex;
    std::map<std::string, platform::UserDefaultsSuite::Derivation, std::less<>> derivations;

    store::PreferencesFile::Content content() {
        if (owner) return owner->contentOf(*this);
        return file.read();
    }
    void noteBasis(std::string_view key) {
        // Held while the value is copied: the watching thread may publish a newer snapshot and
        // drop the last other hold on this one meanwhile.
        const store::PreferencesFile::Content held = content();
        const platform::Value* seen = platform::find(*held.values, key);
        basis.insert_or_assign(std::string(key), seen ? std::optional<platform::Value>(*seen) : std::nullopt);
    }
    // The pending changes are out, or lost to later writes: nothing of them remains.
    void settle(const std::vector<std::string>& keys) {
        for (const std::string& key : keys) {
            if (auto it = pending.find(key); it != pending.end()) pending.erase(it);
            if (auto it = basis.find(key); it != basis.end()) basis.erase(it);
        }
    }
};

class SimUserDefaults::Suite : public platform::UserDefaultsSuite {
public:
    explicit Suite(std::shared_ptr<Domain> domain) : domain_(std::move(domain)) {}

    std::optional<platform::Value> objectForKey(std::string_view key) override {
        if (auto it = domain_->pending.find(key); it != domain_->pending.end()) return it->second;
        auto content = domain_->content();
        if (const platform::Value* value = platform::find(*content.values, key)) return *value;
        return std::nullopt;
    }

    void setObject(std::string_view key, platform::Value value) override {
        domain_->noteBasis(key);
        domain_->pending.insert_or_assign(std::string(key), std::move(value));
        if (domain_->owner) domain_->owner->scheduleFlush(domain_);
    }

    bool synchronize() override {
        if (!domain_->owner) return domain_->pending.empty();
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
        if (domain_->pending.contains(key) || !domain_->owner) return nullptr;
        const auto snapshot = domain_->owner->snapshotOf(*domain_);
        for (const auto& made : snapshot->derived) {
            if (made.key == key) return made.made;
        }
        return nullptr;
    }

private:
    std::shared_ptr<Domain> domain_;
};

// What the thread that watches the suites' folders in real time knows: per watched file, the
// domain to publish to and a file instance of its own to read with (an instance is not shared
// between threads).
struct SimUserDefaults::Watcher {
    struct Entry {
        int watch = -1;
        std::string fileName;
        std::weak_ptr<Domain> domain;
        std::unique_ptr<store::PreferencesFile> reader;
    };
    std::mutex mutex;
    std::vector<Entry> entries;
    int wake = -1;  // an eventfd that ends the thread
    std::thread thread;
};

SimUserDefaults::SimUserDefaults(Desktop& desktop)
    : desktop_(desktop),
      queue_(std::make_shared<const QueueIdentity>(QueueIdentity{0, "cfprefsd", true, false})),
      inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

SimUserDefaults::~SimUserDefaults() {
    if (watcher_) {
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
    if (!watcher_) takeFileEvents();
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

namespace {
// Whether two values are one revision: shared containers by identity (a walk of a long list
// would cost what deriving again does), the rest by value.
bool isSameRevision(const platform::Value& a, const platform::Value& b) {
    if (a.type() != b.type()) return false;
    if (a.asArray()) return a.asArray() == b.asArray();
    if (a.asDictionary()) return a.asDictionary() == b.asDictionary();
    if (a.asData()) return a.asData() == b.asData();
    return a == b;
}
}  // namespace

std::vector<SimUserDefaults::Snapshot::Made> SimUserDefaults::derive(Domain& domain,
                                                                     const store::PreferencesFile::Content& content,
                                                                     const Snapshot* previous) {
    std::vector<std::pair<std::string, platform::UserDefaultsSuite::Derivation>> derivations;
    {
        std::lock_guard lock(domain.derivationMutex);
        for (const auto& [key, derivation] : domain.derivations) derivations.emplace_back(key, derivation);
    }
    std::vector<Snapshot::Made> derived;
    for (auto& [key, derivation] : derivations) {
        const platform::Value* value = platform::find(*content.values, key);
        const Snapshot::Made* kept = nullptr;
        if (previous) {
            for (const auto& made : previous->derived) {
                if (made.key == key) kept = &made;
            }
        }
        // Another key's change leaves this key's work as it was.
        if (kept && kept->source.has_value() == (value != nullptr) &&
            (!value || isSameRevision(*kept->source, *value))) {
            derived.push_back(*kept);
            continue;
        }
        derived.push_back(
            Snapshot::Made{key, value ? std::optional<platform::Value>(*value) : std::nullopt, derivation(value)});
    }
    return derived;
}

void SimUserDefaults::setDerivation(Domain& domain, std::string_view key,
                                    platform::UserDefaultsSuite::Derivation derivation) {
    // Made now for what is there, not at the first read that wants it; everything is made
    // afresh, as the replaced derivation may have made this key's work.
    auto current = snapshotOf(domain);
    {
        std::lock_guard lock(domain.derivationMutex);
        domain.derivations.insert_or_assign(std::string(key), std::move(derivation));
    }
    // The same version: a reload under way when this began still lands.
    while (current) {
        auto next = std::make_shared<const Snapshot>(
            Snapshot{current->content, current->version, derive(domain, current->content, nullptr)});
        if (domain.snapshot.compare_exchange_strong(current, next, std::memory_order_acq_rel)) break;
    }
}

void SimUserDefaults::reread(Domain& domain) {
    // Numbered before the read: a read that began later, or a write that ended later, wins.
    const std::uint64_t version = nextVersion();
    publish(domain, domain.file.read(), version);
}

void SimUserDefaults::publish(Domain& domain, const store::PreferencesFile::Content& content, std::uint64_t version) {
    // A reload that began before a later write of this process must not put back what it read.
    auto current = domain.snapshot.load(std::memory_order_acquire);
    if (current && current->version > version) return;
    auto next = std::make_shared<const Snapshot>(Snapshot{content, version, derive(domain, content, current.get())});
    while (!current || current->version < version) {
        if (domain.snapshot.compare_exchange_weak(current, next, std::memory_order_acq_rel)) return;
    }
}

bool SimUserDefaults::watch(Domain& domain) {
    if (inotify_ < 0) return false;
    const std::string folder = domain.file.path().parent_path().string();
    {
        std::lock_guard lock(watchMutex_);
        auto it = watches_.find(folder);
        if (it == watches_.end()) {
            // Whatever can replace, remove or rewrite the file, and the folder itself going.
            const int wd =
                ::inotify_add_watch(inotify_, folder.c_str(),
                                    IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                        IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW);
            if (wd < 0) return false;
            it = watches_.emplace(folder, wd).first;
        }
        domain.watch.store(it->second, std::memory_order_release);
    }
    if (desktop_.scheduler().clock() == ClockKind::realClock) {
        if (!watcher_) startWatcher();
    }
    if (watcher_) {
        std::weak_ptr<Domain> weak;
        for (const auto& [suite, open] : domains_) {
            if (open.get() == &domain) weak = open;
        }
        std::lock_guard lock(watcher_->mutex);
        watcher_->entries.push_back(Watcher::Entry{domain.watch.load(), domain.file.path().filename().string(),
                                                   std::move(weak),
                                                   std::make_unique<store::PreferencesFile>(domain.file.path())});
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

void SimUserDefaults::handleFileEvent(int wd, std::uint32_t mask, std::string_view fileName) {
    const bool overflow = (mask & IN_Q_OVERFLOW) != 0;
    const bool folderGone = (mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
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
                if (!domain || (folderGone && it->watch == wd)) {
                    if (domain) domain->watch.store(-1, std::memory_order_release);
                    it = entries.erase(it);
                    continue;
                }
                if (overflow || (it->watch == wd && it->fileName == fileName)) {
                    changed.emplace_back(std::move(domain), it->reader.get());
                }
                ++it;
            }
        }
        // Readers are used on this thread only, and their entries erased on it only.
        for (auto& [domain, reader] : changed) {
            const std::uint64_t version = nextVersion();
            publish(*domain, reader->read(), version);
        }
        return;
    }
    for (auto& [suite, domain] : domains_) {
        if (overflow) {
            domain->stale = true;
        } else if (domain->watch.load() == wd) {
            if (folderGone) {
                domain->watch.store(-1);
            } else if (fileName == domain->file.path().filename().string()) {
                domain->stale = true;
            }
        }
    }
}

void SimUserDefaults::startWatcher() {
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    // Without a way to end the thread, reads take the events themselves, as in virtual time.
    if (wake < 0) return;
    watcher_ = std::make_unique<Watcher>();
    watcher_->wake = wake;
    watcher_->thread = std::thread([this] {
        for (;;) {
            std::array<pollfd, 2> fds{pollfd{inotify_, POLLIN, 0}, pollfd{watcher_->wake, POLLIN, 0}};
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            if ((fds[1].revents & POLLIN) != 0) return;
            if ((fds[0].revents & POLLIN) != 0) takeFileEvents();
        }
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
        it = domains_.emplace(std::string(suiteName), std::make_shared<Domain>(*this, suitePath(suiteName))).first;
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
    // process's lock patiently, and say so only if they finally fail. On the agent's threads the
    // time passes as the scheduler's, so that virtual time moves and the other queues go on.
    store::LockWaiting waiting;
    Scheduler& scheduler = desktop_.scheduler();
    if (scheduler.currentQueue() == queue_.get()) waiting.limit = store::kPatientLockWait;
    if (scheduler.isOnAgentThread()) {
        waiting.pause = [&scheduler](std::chrono::microseconds pause) { scheduler.sleepFor(pause); };
        // Another process's ordinary write ends in real time: in virtual time it is waited for
        // as it happens, and only a longer hold moves the clock.
        if (scheduler.clock() == ClockKind::virtualClock) waiting.sleptFirst = store::kLockWait;
    }
    return waiting;
}

bool SimUserDefaults::flush(Domain& domain) {
    if (domain.pending.empty()) return true;
    domain.file.setLockWaiting(lockWaitingHere());
    store::WriteResult result = domain.file.merge(domain.pending, &domain.basis);
    // The write read the file under its lock: what it saw is the newest there is.
    publish(domain, domain.file.lastSeen(), nextVersion());
    if (result != store::WriteResult::written) {
        // The changes stay in memory: a later flush, once the file is repaired, writes them.
        reportFailure(domain, result);
        return false;
    }
    for (const auto& [key, value] : domain.pending) desktop_.record(EffectKind::settingWritten, key);
    domain.pending.clear();
    domain.basis.clear();
    cancelFlush(domain);
    return true;
}

void SimUserDefaults::scheduleFlush(const std::shared_ptr<Domain>& domain) {
    if (domain->flushTask) return;
    std::weak_ptr<Domain> weak = domain;
    domain->flushTask = desktop_.scheduler().post(queue_, desktop_.now() + 1s, [weak] {
        auto strong = weak.lock();
        if (!strong || !strong->owner) return;
        strong->flushTask.reset();
        strong->owner->flush(*strong);
    });
}

void SimUserDefaults::cancelFlush(Domain& domain) {
    if (!domain.flushTask) return;
    desktop_.scheduler().cancel(*domain.flushTask);
    domain.flushTask.reset();
}

platform::ModifyResult SimUserDefaults::modify(Domain& domain, std::string_view key,
                                               const platform::ValueChange& change) {
    domain.file.setLockWaiting(lockWaitingHere());
    // The change must see this process's own pending value for the key, so it goes out first.
    if (auto it = domain.pending.find(key); it != domain.pending.end()) {
        store::KeyChanges own;
        own.emplace(it->first, it->second);
        store::WriteResult result = domain.file.merge(own, &domain.basis);
        publish(domain, domain.file.lastSeen(), nextVersion());
        if (result != store::WriteResult::written) {
            reportFailure(domain, result);
            return platform::ModifyResult::failed;
        }
        desktop_.record(EffectKind::settingWritten, it->first);
        domain.settle({it->first});
        if (domain.pending.empty()) cancelFlush(domain);
    }
    platform::ModifyResult outcome = platform::ModifyResult::failed;
    store::WriteResult result = domain.file.modify(key, change, &outcome);
    publish(domain, domain.file.lastSeen(), nextVersion());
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
    std::string line = "Preferences file " + domain.file.path().string();
    const std::string& problem = domain.file.problem();
    switch (result) {
        case store::WriteResult::unreadable:
            line += " cannot be read; not writing to it";
            break;
        case store::WriteResult::unrepresentable:
            line += " holds values that cannot be written back";
            // Named, so that the user can find the value and mend it.
            if (!problem.empty()) line += " (" + problem + ")";
            line += "; not writing to it";
            break;
        case store::WriteResult::busy:
        case store::WriteResult::failed:
        case store::WriteResult::written:
            line += " could not be written";
            if (!problem.empty()) line += ": " + problem;
            break;
    }
    desktop_.record(EffectKind::systemLog, std::move(line));
}

}  // namespace sim

// FileSuites: how each suite's snapshot is kept current (the watches, the reloads, the
// watching thread of real time, the freeing of replaced snapshots).
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include "Store/FileSuites.h"
#include "Store/SuiteDomain.h"

namespace store {

// What the thread that watches the suites' folders in real time knows: per watched file, the
// domain to publish to and a file instance of its own to read with (an instance is not shared
// between threads), and the snapshots replaced, which it frees once nobody holds them.
struct FileSuites::Watcher {
    struct Entry {
        std::weak_ptr<Domain> domain;
        std::unique_ptr<PreferencesFile> reader;
        // A write of this process may have published over a newer reload: read once more.
        bool isAskedAgain = false;
    };
    std::mutex mutex;
    std::vector<Entry> entries;
    std::vector<std::shared_ptr<const SuiteSnapshot>> retired;  // under mutex
    int wake = -1;  // an eventfd: the thread ends, or an entry is asked to read again
    std::atomic<bool> quit{false};
    std::thread thread;

    void wakeUp() const {
        if (wake < 0) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake, &one, sizeof one);
    }
};

FileSuites::FileSuites(SuiteHost& host, FileSuitesOptions options) : host_(host), options_(std::move(options)) {
    if (folderWatch_.isAvailable() && options_.isRealTime) startWatcher();
}

FileSuites::~FileSuites() {
    stopWatcher();
    // Pending flush tasks find no owner and do nothing; the host's queues may be gone already.
    clearOwners();
}

void FileSuites::detach() {
    stopWatcher();
    {
        std::unique_lock lock(running_->mutex);
        running_->isEnded = true;
        running_->idle.wait(lock, [this] { return running_->count == 0; });
    }
    clearOwners();
}

void FileSuites::clearOwners() {
    std::lock_guard lock(openMutex_);
    for (auto& [name, domain] : domains_) domain->owner.store(nullptr, std::memory_order_release);
}

std::shared_ptr<const SuiteSnapshot> FileSuites::snapshotOf(Domain& domain) {
    // Virtual time: the host's scheduler has the events taken before each step, so that a
    // task's reads (a key's) make no system call; a thread its steps do not cover takes them
    // at each read.
    if (!watcher_ && host_.takesEventsAtRead()) takeFileEvents();
    if (!domain.isWatched.load(std::memory_order_acquire) && !watch(domain)) {
        // Unwatched, the file is looked at on each read, as before there was a watch.
        reread(domain);
    } else if (domain.stale) {
        // Virtual time: the change applies to the very read that follows it, every run alike.
        domain.stale = false;
        reread(domain);
    }
    return domain.publication.current();
}

void FileSuites::noteReload(std::uint64_t version) {
    std::uint64_t seen = lastReload_.load(std::memory_order_relaxed);
    while (seen < version && !lastReload_.compare_exchange_weak(seen, version, std::memory_order_acq_rel)) {
    }
}

void FileSuites::reread(Domain& domain) {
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
    // Watched, the next reloads are the watching thread's, with an instance of its own: the
    // tree this one keeps would outlive its snapshot and hold the file's old content after the
    // next change.
    if (domain.isWatched.load(std::memory_order_acquire)) domain.reader = PreferencesFile(domain.reader.path());
}

void FileSuites::publish(Domain& domain, const PreferencesFile::Content& content, std::uint64_t version) {
    retire(domain.publication.publish(content, version));
}

void FileSuites::retire(std::shared_ptr<const SuiteSnapshot> old) {
    if (!old) return;
    if (!watcher_) return;  // virtual time: freed here, as everything runs in turn
    // Whichever thread drops the last reference would free the whole tree, the main one too:
    // the watching thread keeps it until nobody else holds it and frees it there.
    {
        std::lock_guard lock(watcher_->mutex);
        watcher_->retired.push_back(std::move(old));
    }
    watcher_->wakeUp();
}

void FileSuites::freeRetired() {
    std::vector<std::shared_ptr<const SuiteSnapshot>> freed;
    {
        std::lock_guard lock(watcher_->mutex);
        auto& retired = watcher_->retired;
        for (auto it = retired.begin(); it != retired.end();) {
            if (isHeldAlone(*it)) {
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

bool FileSuites::addWatches(Domain& domain) {
    domain.triggers = folderWatch_.watchFile(domain.file.path(), options_.watchRoot);
    const bool isWatched = !domain.triggers.empty();
    domain.isWatched.store(isWatched, std::memory_order_release);
    return isWatched;
}

bool FileSuites::watch(Domain& domain) {
    if (!folderWatch_.isAvailable()) return false;
    std::lock_guard load(domain.loadMutex);
    // A load in the background set it up meanwhile.
    if (domain.isWatched.load(std::memory_order_acquire) && domain.publication.current()) return true;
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
                Watcher::Entry{domain.self, std::make_unique<PreferencesFile>(domain.file.path()), false});
        }
    }
    // What changed before the watch began is in no event: read after it.
    domain.stale = false;
    reread(domain);
    return true;
}

void FileSuites::takeFileEvents() {
    folderWatch_.takeEvents(
        [this](int wd, std::uint32_t mask, std::string_view name) { handleFileEvent(wd, mask, name); });
}

void FileSuites::handleFileEvent(int wd, std::uint32_t mask, std::string_view fileName) {
    if (watcher_) {
        // The watching thread: reload here, off every queue of the agent.
        std::vector<std::pair<std::shared_ptr<Domain>, PreferencesFile*>> changed;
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
                    touched = touches(domain->triggers, wd, mask, fileName);
                    // Set up again from the path as it is now; a folder that is gone for good
                    // leaves the domain unwatched, and reads look at the file themselves.
                    if (touched == Touches::watches) addWatches(*domain);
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
            // The writes' instance keeps the tree of the file it last wrote or read; another
            // process's file has replaced it, and that tree would outlive its snapshot. A
            // write under way reads the file itself.
            std::unique_lock fileLock(domain->fileMutex, std::try_to_lock);
            if (fileLock.owns_lock() && !domain->file.sawTheSameFileAs(*reader)) domain->file.forget();
            // So does the first read's instance, when that read came before the watch was up.
            std::unique_lock readerLock(domain->readerMutex, std::try_to_lock);
            if (readerLock.owns_lock() && !domain->reader.sawTheSameFileAs(*reader)) domain->reader.forget();
        }
        return;
    }
    std::lock_guard open(openMutex_);
    std::lock_guard lock(watchMutex_);
    for (auto& [suite, domain] : domains_) {
        switch (touches(domain->triggers, wd, mask, fileName)) {
            case Touches::nothing:
                break;
            case Touches::content:
                domain->stale = true;
                break;
            case Touches::watches:
                // The next read sets the watches up again and reads the file.
                domain->isWatched.store(false, std::memory_order_release);
                break;
        }
    }
}

void FileSuites::startWatcher() {
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without a way to end the thread, reads take the events themselves, as in virtual time.
    if (wake < 0) return;
    watcher_ = std::make_unique<Watcher>();
    watcher_->wake = wake;
    watcher_->thread = std::thread([this] { runWatcher(); });
}

void FileSuites::runWatcher() {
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
        std::array<pollfd, 2> fds{pollfd{folderWatch_.descriptor(), POLLIN, 0}, pollfd{watcher_->wake, POLLIN, 0}};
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
}

void FileSuites::stopWatcher() {
    if (!watcher_ || !watcher_->thread.joinable()) return;
    watcher_->quit = true;
    watcher_->wakeUp();
    watcher_->thread.join();
    ::close(watcher_->wake);
    watcher_->wake = -1;
}

void FileSuites::askToReadAgain(Domain& domain) {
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
    watcher_->wakeUp();
}

}  // namespace store

#include "Linux/LinuxUserDefaults.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "Store/PreferencesFile.h"
#include "Store/SuiteSnapshot.h"

namespace linuxdesktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path settingsFolder(const char* xdgConfigHome, const fs::path& home) {
    if (xdgConfigHome != nullptr && *xdgConfigHome == '/') return fs::path(xdgConfigHome) / "vanekey";
    return home / ".config" / "vanekey";
}

fs::path suiteFile(const fs::path& folder, std::string_view suite) {
    std::string file(suite);
    file += ".plist";
    return folder / file;
}

namespace {

std::atomic<std::uint64_t> versions{0};
std::uint64_t nextVersion() { return versions.fetch_add(1, std::memory_order_acq_rel) + 1; }

struct Snapshot {
    store::PreferencesFile::Content content;
    std::uint64_t version = 0;  // later reads and writes publish higher versions
    std::vector<store::DerivedValue> derived;
};

}  // namespace

class LinuxUserDefaults::Domain {
public:
    Domain(LinuxUserDefaults* owner, fs::path path) : owner(owner), file(std::move(path)) {}

    // Guards everything but the snapshot, the watch flag and the derivations; held across the
    // file's reads and writes, which this process makes one at a time.
    std::mutex mutex;
    LinuxUserDefaults* owner;  // cleared when the user defaults end before a handle does
    store::PreferencesFile file;
    store::KeyChanges pending;
    // Each pending key's value in the file when the change was made: a file that holds
    // something else by the write was written since by another process, whose later write wins.
    store::KeyChanges basis;
    bool flushScheduled = false;
    std::atomic<std::shared_ptr<const Snapshot>> snapshot;
    std::atomic<bool> watched{false};
    std::mutex derivationMutex;
    std::map<std::string, platform::UserDefaultsSuite::Derivation, std::less<>> derivations;

    std::vector<store::DerivedValue> derive(const store::PreferencesFile::Content& content, const Snapshot* previous) {
        store::SuiteDerivations all;
        {
            std::lock_guard lock(derivationMutex);
            for (const auto& [key, derivation] : derivations) all.emplace_back(key, derivation);
        }
        return store::deriveValues(all, *content.values, previous ? &previous->derived : nullptr);
    }

    void publish(const store::PreferencesFile::Content& content, std::uint64_t version) {
        // A reload that began before a later write of this process must not put back what it read.
        auto current = snapshot.load(std::memory_order_acquire);
        if (current && current->version > version) return;
        auto next = std::make_shared<const Snapshot>(Snapshot{content, version, derive(content, current.get())});
        while (!current || current->version < version) {
            if (snapshot.compare_exchange_weak(current, next, std::memory_order_acq_rel)) return;
        }
    }

    // With the mutex held.
    void reread() {
        const std::uint64_t version = nextVersion();
        publish(file.read(), version);
    }
};

// The thread that hears the settings folder (inotify) and reloads a changed suite with a file
// instance of its own, as the platform's preferences daemon does in a process of its own.
struct LinuxUserDefaults::Watcher {
    struct Entry {
        std::string fileName;
        std::weak_ptr<Domain> domain;
        std::unique_ptr<store::PreferencesFile> reader;
    };
    std::mutex mutex;
    std::vector<Entry> entries;
    int inotify = -1;
    int wake = -1;
    int watch = -1;  // the folder's watch; -1 while there is none
    fs::path folder;
    std::thread thread;

    ~Watcher() {
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(wake, &one, sizeof one);
            thread.join();
        }
        if (wake >= 0) ::close(wake);
        if (inotify >= 0) ::close(inotify);
    }

    // Whether the domain's file is watched now (a reread follows, for what came before).
    bool add(const std::shared_ptr<Domain>& domain) {
        std::lock_guard lock(mutex);
        if (inotify < 0) return false;
        if (watch < 0) {
            watch = ::inotify_add_watch(inotify, folder.c_str(),
                                        IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                            IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW);
            if (watch < 0) return false;
        }
        const std::string name = domain->file.path().filename().string();
        std::erase_if(entries, [](const Entry& entry) { return entry.domain.expired(); });
        entries.push_back(Entry{name, domain, std::make_unique<store::PreferencesFile>(domain->file.path())});
        domain->watched.store(true, std::memory_order_release);
        return true;
    }

    void run() {
        for (;;) {
            std::array<pollfd, 2> fds{pollfd{inotify, POLLIN, 0}, pollfd{wake, POLLIN, 0}};
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            if ((fds[1].revents & POLLIN) != 0) return;
            if ((fds[0].revents & POLLIN) != 0) takeEvents();
        }
    }

    void takeEvents() {
        alignas(inotify_event) std::array<char, 4096> buffer;
        for (;;) {
            const ssize_t got = ::read(inotify, buffer.data(), buffer.size());
            if (got <= 0) return;
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
                inotify_event event;
                std::memcpy(&event, buffer.data() + at, sizeof event);
                const char* name = buffer.data() + at + sizeof(inotify_event);
                handle(event.wd, event.mask, std::string_view(name, ::strnlen(name, event.len)));
                at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            }
        }
    }

    void handle(int wd, std::uint32_t mask, std::string_view fileName) {
        const bool overflow = (mask & IN_Q_OVERFLOW) != 0;
        const bool folderGone = (mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
        std::vector<std::pair<std::shared_ptr<Domain>, store::PreferencesFile*>> changed;
        {
            std::lock_guard lock(mutex);
            if (folderGone && wd == watch) {
                if ((mask & IN_IGNORED) == 0) ::inotify_rm_watch(inotify, wd);
                watch = -1;
                // Unwatched, reads look at the file themselves until a watch begins again.
                for (auto& entry : entries) {
                    if (auto domain = entry.domain.lock()) domain->watched.store(false, std::memory_order_release);
                }
                entries.clear();
                return;
            }
            for (auto& entry : entries) {
                auto domain = entry.domain.lock();
                if (domain && (overflow || (wd == watch && entry.fileName == fileName))) {
                    changed.emplace_back(std::move(domain), entry.reader.get());
                }
            }
        }
        // Readers are used on this thread only, and their entries erased under the mutex only
        // by add, which keeps live ones.
        for (auto& [domain, reader] : changed) {
            const std::uint64_t version = nextVersion();
            domain->publish(reader->read(), version);
        }
    }
};

class LinuxUserDefaults::Suite : public platform::UserDefaultsSuite {
public:
    explicit Suite(std::shared_ptr<Domain> domain) : domain_(std::move(domain)) {}

    std::optional<platform::Value> objectForKey(std::string_view key) override {
        {
            std::lock_guard lock(domain_->mutex);
            if (auto it = domain_->pending.find(key); it != domain_->pending.end()) return it->second;
        }
        auto snapshot = current();
        if (const platform::Value* value = platform::find(*snapshot->content.values, key)) return *value;
        return std::nullopt;
    }

    void setObject(std::string_view key, platform::Value value) override {
        auto snapshot = current();
        std::lock_guard lock(domain_->mutex);
        if (!domain_->pending.contains(key)) {
            const platform::Value* seen = platform::find(*snapshot->content.values, key);
            domain_->basis.insert_or_assign(std::string(key),
                                            seen ? std::optional<platform::Value>(*seen) : std::nullopt);
        }
        domain_->pending.insert_or_assign(std::string(key), std::move(value));
        LinuxUserDefaults* owner = domain_->owner;
        if (owner == nullptr || domain_->flushScheduled) return;
        domain_->flushScheduled = true;
        std::weak_ptr<Domain> weak = domain_;
        owner->queue_->asyncAfter(owner->dispatch_.now() + 1s, [weak] {
            if (auto domain = weak.lock()) flush(*domain);
        });
    }

    bool synchronize() override { return flush(*domain_); }

    platform::ModifyResult modify(std::string_view key, const platform::ValueChange& change) override {
        return modifyDomain(*domain_, key, change);
    }

    void modifyInBackground(std::string_view key, platform::ValueChange change,
                            platform::ModifyCompletion completion) override {
        platform::QueueRef queue;
        platform::QueueRef main;
        {
            std::lock_guard lock(domain_->mutex);
            if (domain_->owner != nullptr) {
                queue = domain_->owner->queue_;
                main = domain_->owner->dispatch_.mainQueue();
            }
        }
        if (!queue) {
            if (completion) completion(platform::ModifyResult::failed);
            return;
        }
        std::weak_ptr<Domain> weak = domain_;
        queue->async([weak, main, key = std::string(key), change = std::move(change),
                      completion = std::move(completion)]() mutable {
            auto domain = weak.lock();
            if (!domain) return;
            const platform::ModifyResult result = modifyDomain(*domain, key, change);
            if (completion) main->async([completion, result] { completion(result); });
        });
    }

    void setDerivation(std::string_view key, Derivation derivation) override {
        // Made now for what is there; everything afresh, as the replaced derivation may have
        // made this key's work.
        auto snapshot = current();
        {
            std::lock_guard lock(domain_->derivationMutex);
            domain_->derivations.insert_or_assign(std::string(key), std::move(derivation));
        }
        while (snapshot) {
            auto next = std::make_shared<const Snapshot>(
                Snapshot{snapshot->content, snapshot->version, domain_->derive(snapshot->content, nullptr)});
            if (domain_->snapshot.compare_exchange_strong(snapshot, next, std::memory_order_acq_rel)) break;
        }
    }

    std::shared_ptr<const void> derivedForKey(std::string_view key) override {
        {
            std::lock_guard lock(domain_->mutex);
            if (domain_->pending.contains(key)) return nullptr;
        }
        auto snapshot = current();
        for (const auto& made : snapshot->derived) {
            if (made.key == key) return made.made;
        }
        return nullptr;
    }

    static bool flush(Domain& domain) {
        std::lock_guard lock(domain.mutex);
        domain.flushScheduled = false;
        if (domain.pending.empty()) return true;
        if (domain.owner == nullptr) return false;
        const store::WriteResult result = domain.file.merge(domain.pending, &domain.basis);
        // The write read the file under its lock: what it saw is the newest there is.
        domain.publish(domain.file.lastSeen(), nextVersion());
        if (result != store::WriteResult::written) {
            // The changes stay: a later flush, once the file is repaired, writes them.
            domain.owner->reportFailure(domain, static_cast<int>(result));
            return false;
        }
        domain.pending.clear();
        domain.basis.clear();
        return true;
    }

    static platform::ModifyResult modifyDomain(Domain& domain, std::string_view key,
                                               const platform::ValueChange& change) {
        std::lock_guard lock(domain.mutex);
        if (domain.owner == nullptr) return platform::ModifyResult::failed;
        // The change must see this process's own pending value for the key: it goes out first.
        if (auto it = domain.pending.find(key); it != domain.pending.end()) {
            store::KeyChanges own;
            own.emplace(it->first, it->second);
            const store::WriteResult result = domain.file.merge(own, &domain.basis);
            domain.publish(domain.file.lastSeen(), nextVersion());
            if (result != store::WriteResult::written) {
                domain.owner->reportFailure(domain, static_cast<int>(result));
                return platform::ModifyResult::failed;
            }
            const std::string written = it->first;
            domain.pending.erase(it);
            if (auto basis = domain.basis.find(written); basis != domain.basis.end()) domain.basis.erase(basis);
        }
        platform::ModifyResult outcome = platform::ModifyResult::failed;
        const store::WriteResult result = domain.file.modify(key, change, &outcome);
        domain.publish(domain.file.lastSeen(), nextVersion());
        if (result != store::WriteResult::written) domain.owner->reportFailure(domain, static_cast<int>(result));
        return outcome;
    }

private:
    // The file's content as this process sees it now: the published snapshot, or the file
    // itself while its folder is not watched.
    std::shared_ptr<const Snapshot> current() {
        if (!domain_->watched.load(std::memory_order_acquire)) {
            std::lock_guard lock(domain_->mutex);
            if (!domain_->watched.load(std::memory_order_acquire) && domain_->owner != nullptr) {
                domain_->owner->watcher_->add(domain_);
            }
            // Read after the watch began: what changed before it is in no event.
            domain_->reread();
        }
        return domain_->snapshot.load(std::memory_order_acquire);
    }

    std::shared_ptr<Domain> domain_;
};

LinuxUserDefaults::LinuxUserDefaults(fs::path folder, platform::Dispatch& dispatch,
                                     std::function<void(std::string_view)> log)
    : folder_(std::move(folder)),
      dispatch_(dispatch),
      log_(std::move(log)),
      queue_(dispatch.makeSerialQueue("vanekey.preferences")),
      watcher_(std::make_shared<Watcher>()) {
    watcher_->folder = folder_;
    watcher_->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    watcher_->wake = ::eventfd(0, EFD_CLOEXEC);
    if (watcher_->inotify >= 0 && watcher_->wake >= 0) {
        watcher_->thread = std::thread([watcher = watcher_.get()] { watcher->run(); });
    } else if (watcher_->inotify >= 0) {
        // Without a way to end the thread, reads look at the file themselves.
        ::close(watcher_->inotify);
        watcher_->inotify = -1;
    }
}

LinuxUserDefaults::~LinuxUserDefaults() {
    watcher_.reset();
    std::lock_guard lock(mutex_);
    for (auto& [name, domain] : domains_) {
        std::lock_guard domainLock(domain->mutex);
        domain->owner = nullptr;
    }
}

platform::UserDefaultsRef LinuxUserDefaults::openSuite(std::string_view suiteName) {
    if (suiteName.empty() || suiteName == "." || suiteName == ".." ||
        suiteName.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    // The agent opens its suite on every event: the handle it had comes back.
    if (auto handle = handles_.find(suiteName); handle != handles_.end()) return handle->second;
    // The folder is made now (private, as the file will be), so that it can be watched.
    std::error_code error;
    if (fs::create_directories(folder_, error)) ::chmod(folder_.c_str(), 0700);
    auto domain = std::make_shared<Domain>(this, suiteFile(folder_, suiteName));
    domains_.emplace(std::string(suiteName), domain);
    auto handle = std::make_shared<Suite>(std::move(domain));
    handles_.emplace(std::string(suiteName), handle);
    return handle;
}

void LinuxUserDefaults::flushAll() {
    std::vector<std::shared_ptr<Domain>> all;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [name, domain] : domains_) all.push_back(domain);
    }
    for (const auto& domain : all) Suite::flush(*domain);
}

void LinuxUserDefaults::reportFailure(const Domain& domain, int result) {
    if (log_) log_(store::writeFailureLine(domain.file, static_cast<store::WriteResult>(result)));
}

}  // namespace linuxdesktop

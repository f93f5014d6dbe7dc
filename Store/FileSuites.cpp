#include "Store/FileSuites.h"

#include <chrono>
#include <utility>

#include "Store/SuiteDomain.h"

namespace store {

using namespace std::chrono_literals;

// A handle holds nothing but its domain, so one per suite serves every caller.
class FileSuites::Suite : public platform::UserDefaultsSuite {
public:
    explicit Suite(std::shared_ptr<Domain> domain) : domain_(std::move(domain)) {}

    std::optional<platform::Value> objectForKey(std::string_view key) override {
        if (auto value = domain_->pendingValue(key)) return value;
        FileSuites* owner = domain_->owner.load(std::memory_order_acquire);
        if (!owner) {
            const auto content = domain_->readAlone();
            const platform::Value* value = platform::find(*content.values, key);
            return value ? std::optional<platform::Value>(*value) : std::nullopt;
        }
        // The snapshot is held for the lookup only: what is handed out shares its storage.
        const auto snapshot = owner->snapshotOf(*domain_);
        if (const platform::Value* value = snapshot->find(key)) return *value;
        return std::nullopt;
    }

    void setObject(std::string_view key, platform::Value value) override {
        FileSuites* owner = domain_->owner.load(std::memory_order_acquire);
        // Held while the basis is copied: the watching thread may publish a newer snapshot and
        // drop the last other hold on this one meanwhile.
        const auto seen = owner ? owner->snapshotOf(*domain_)->content.values : domain_->readAlone().values;
        {
            std::lock_guard lock(domain_->mutex);
            domain_->noteBasis(key, *seen);
            domain_->pending.insert_or_assign(std::string(key), std::move(value));
            domain_->hasPending.store(true, std::memory_order_release);
        }
        if (owner) owner->scheduleFlush(domain_);
    }

    bool synchronize() override {
        FileSuites* owner = domain_->owner.load(std::memory_order_acquire);
        if (!owner) return !domain_->hasPending.load();
        return owner->flush(*domain_);
    }

    platform::ModifyResult modify(std::string_view key, const platform::ValueChange& change) override {
        FileSuites* owner = domain_->owner.load(std::memory_order_acquire);
        if (!owner) return platform::ModifyResult::failed;
        return owner->modify(*domain_, key, change);
    }

    void modifyInBackground(std::string_view key, platform::ValueChange change,
                            platform::ModifyCompletion completion) override {
        FileSuites* owner = domain_->owner.load(std::memory_order_acquire);
        if (!owner) {
            if (completion) completion(platform::ModifyResult::failed);
            return;
        }
        owner->modifyInBackground(domain_, std::string(key), std::move(change), std::move(completion));
    }

    void setDerivation(std::string_view key, Derivation derivation) override {
        FileSuites* owner = domain_->owner.load(std::memory_order_acquire);
        if (owner) owner->retire(domain_->publication.setDerivation(key, std::move(derivation)));
    }

    std::shared_ptr<const void> derivedForKey(std::string_view key) override {
        FileSuites* owner = domain_->owner.load(std::memory_order_acquire);
        if (!owner || domain_->isPending(key)) return nullptr;
        return owner->snapshotOf(*domain_)->derivedFor(key);
    }

    ValueAndDerived objectAndDerivedForKey(std::string_view key) override {
        if (auto value = domain_->pendingValue(key)) return ValueAndDerived{std::move(value), nullptr};
        FileSuites* owner = domain_->owner.load(std::memory_order_acquire);
        if (!owner) return ValueAndDerived{objectForKey(key), nullptr};
        // One snapshot: the work is of the value given.
        const auto snapshot = owner->snapshotOf(*domain_);
        ValueAndDerived read;
        if (const platform::Value* value = snapshot->find(key)) read.value = *value;
        read.derived = snapshot->derivedFor(key);
        return read;
    }

    void loadInBackground(platform::Task completion) override {
        FileSuites* owner = domain_->owner.load(std::memory_order_acquire);
        if (!owner) {
            UserDefaultsSuite::loadInBackground(std::move(completion));
            return;
        }
        owner->loadInBackground(domain_, std::move(completion));
    }

private:
    std::shared_ptr<Domain> domain_;
};

platform::UserDefaultsRef FileSuites::openSuite(std::string_view suiteName) {
    std::lock_guard lock(openMutex_);
    // The agent opens its one suite per event: the handle it had comes back at the cost of a
    // comparison.
    if (lastOpened_ && suiteName == lastOpenedName_) return lastOpened_;
    if (suiteName.empty() || suiteName == "." || suiteName == ".." ||
        suiteName.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
        return nullptr;
    }
    auto it = domains_.find(suiteName);
    if (it == domains_.end()) {
        it = domains_
                 .emplace(std::string(suiteName),
                          std::make_shared<Domain>(*this, host_.suitePath(suiteName), options_.isRealTime))
                 .first;
        it->second->self = it->second;
    }
    auto handle = handles_.find(suiteName);
    if (handle == handles_.end()) {
        handle = handles_.emplace(std::string(suiteName), std::make_shared<Suite>(it->second)).first;
    }
    lastOpenedName_ = handle->first;
    lastOpened_ = handle->second;
    return lastOpened_;
}

void FileSuites::flushAll() {
    std::vector<std::shared_ptr<Domain>> all;
    {
        std::lock_guard lock(openMutex_);
        for (const auto& [name, domain] : domains_) all.push_back(domain);
    }
    for (const auto& domain : all) flush(*domain);
}

void FileSuites::forgetHandles() {
    std::lock_guard lock(openMutex_);
    lastOpened_.reset();
    lastOpenedName_.clear();
    handles_.clear();
}

void FileSuites::forgetDomains() {
    forgetHandles();
    std::lock_guard lock(openMutex_);
    domains_.clear();
}

WriteResult FileSuites::write(Domain& domain, const std::function<WriteResult(PreferencesFile&)>& writeFile) {
    const auto lock = domain.lockFile();
    const std::uint64_t begun = nextVersion();
    domain.file.setLockWaiting(host_.lockWaitingHere());
    const WriteResult result = [&] {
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

void FileSuites::settleAndCancel(Domain& domain, const KeyChanges& written) {
    for (const auto& [key, value] : written) host_.written(key);
    bool isSettled = false;
    {
        std::lock_guard lock(domain.mutex);
        domain.settle(written);
        isSettled = domain.pending.empty();
    }
    if (isSettled) cancelFlush(domain);
}

bool FileSuites::flush(Domain& domain) {
    KeyChanges changes;
    KeyChanges basis;
    {
        std::lock_guard lock(domain.mutex);
        if (domain.pending.empty()) return true;
        changes = domain.pending;
        basis = domain.basis;
    }
    const WriteResult result = write(domain, [&](PreferencesFile& file) { return file.merge(changes, &basis); });
    if (result != WriteResult::written) {
        // The changes stay in memory: a later flush, once the file is repaired, writes them.
        reportFailure(domain, result);
        // Another process held the lock past the wait: tried again, so that the changes reach
        // the file once it lets go, though nothing changes here meanwhile.
        if (result == WriteResult::busy) {
            if (auto strong = domain.self.lock()) scheduleFlush(strong);
        }
        return false;
    }
    settleAndCancel(domain, changes);
    return true;
}

void FileSuites::scheduleFlush(const std::shared_ptr<Domain>& domain) {
    std::lock_guard lock(domain->mutex);
    if (domain->flushTask) return;
    std::weak_ptr<Domain> weak = domain;
    // The token is known only once the task is queued: the task takes it from the domain, and
    // one that was cancelled where the queue could not drop it finds another there, or none.
    auto token = std::make_shared<std::optional<std::uint64_t>>();
    domain->flushTask = host_.runLater(platform::Duration(1s), guarded([weak, token] {
                                           auto strong = weak.lock();
                                           if (!strong) return;
                                           FileSuites* owner = strong->owner.load(std::memory_order_acquire);
                                           if (!owner) return;
                                           {
                                               std::lock_guard taskLock(strong->mutex);
                                               if (strong->flushTask != *token) return;
                                               strong->flushTask.reset();
                                           }
                                           owner->flush(*strong);
                                       }));
    *token = domain->flushTask;
}

void FileSuites::cancelFlush(Domain& domain) {
    std::optional<std::uint64_t> task;
    {
        std::lock_guard lock(domain.mutex);
        task = std::exchange(domain.flushTask, std::nullopt);
    }
    if (task) host_.cancel(*task);
}

platform::ModifyResult FileSuites::modify(Domain& domain, std::string_view key, const platform::ValueChange& change) {
    // The change must see this process's own pending value for the key, so it goes out first.
    std::optional<KeyChanges> own;
    KeyChanges basis;
    {
        std::lock_guard lock(domain.mutex);
        if (auto it = domain.pending.find(key); it != domain.pending.end()) {
            own.emplace();
            own->emplace(it->first, it->second);
            basis = domain.basis;
        }
    }
    if (own) {
        const WriteResult result = write(domain, [&](PreferencesFile& file) { return file.merge(*own, &basis); });
        if (result != WriteResult::written) {
            reportFailure(domain, result);
            return platform::ModifyResult::failed;
        }
        settleAndCancel(domain, *own);
    }
    platform::ModifyResult outcome = platform::ModifyResult::failed;
    const WriteResult result = write(domain, [&](PreferencesFile& file) { return file.modify(key, change, &outcome); });
    if (result != WriteResult::written) reportFailure(domain, result);
    if (outcome == platform::ModifyResult::written) host_.written(key);
    return outcome;
}

void FileSuites::modifyInBackground(const std::shared_ptr<Domain>& domain, std::string key,
                                    platform::ValueChange change, platform::ModifyCompletion completion) {
    // On the suites' queue at once, then the completion on the main queue: the caller's thread
    // takes no lock and writes nothing.
    std::weak_ptr<Domain> weak = domain;
    host_.runLater(platform::Duration::zero(), guarded([weak, key = std::move(key), change = std::move(change),
                                                        completion = std::move(completion)] {
                       // Gone with the suites: the desktop that would run the completion is going too.
                       auto strong = weak.lock();
                       if (!strong) return;
                       FileSuites* owner = strong->owner.load(std::memory_order_acquire);
                       if (!owner) return;
                       const platform::ModifyResult result = owner->modify(*strong, key, change);
                       if (!completion) return;
                       owner->host_.runOnMain([completion, result] { completion(result); });
                   }));
}

void FileSuites::loadInBackground(const std::shared_ptr<Domain>& domain, platform::Task completion) {
    // Read where the platform's preferences daemon reads, off the agent's queues; the
    // completion then runs on the main queue.
    std::weak_ptr<Domain> weak = domain;
    host_.runLater(platform::Duration::zero(), guarded([weak, completion = std::move(completion)] {
                       auto strong = weak.lock();
                       if (!strong) return;
                       FileSuites* owner = strong->owner.load(std::memory_order_acquire);
                       if (!owner) return;
                       owner->host_.beforeBackgroundRead();
                       if (!owner->watch(*strong)) owner->reread(*strong);
                       if (completion) owner->host_.runOnMain(completion);
                   }));
}

platform::Task FileSuites::guarded(platform::Task task) {
    return [running = running_, task = std::move(task)] {
        {
            std::lock_guard lock(running->mutex);
            if (running->isEnded) return;
            ++running->count;
        }
        // Counted down also when the task unwinds (a simulated process ending under it).
        struct Counted {
            Running& running;
            ~Counted() {
                {
                    std::lock_guard lock(running.mutex);
                    --running.count;
                }
                running.idle.notify_all();
            }
        } counted{*running};
        task();
    };
}

void FileSuites::reportFailure(const Domain& domain, WriteResult result) {
    host_.log(writeFailureLine(domain.file, result));
}

}  // namespace store

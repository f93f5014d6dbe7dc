#include "Sim/SimUserDefaults.h"

#include <chrono>
#include <utility>
#include <vector>

#include "Sim/Desktop.h"

namespace sim {

using namespace std::chrono_literals;

// A suite's in-memory domain: the file as every process sees it, plus the changes this process
// made that are not written yet.
class SimUserDefaults::Domain {
public:
    explicit Domain(SimUserDefaults& owner, std::filesystem::path path) : owner(&owner), file(std::move(path)) {}

    // Cleared when the user-defaults system goes away before a handle does.
    SimUserDefaults* owner;
    PreferencesFile file;
    KeyChanges pending;
    // Each pending key's value in the file as it was when the change was made: a file that
    // holds something else by the write was written since by another process, whose later
    // write wins, as the platform orders writes of a key by when they were made.
    KeyChanges basis;
    std::optional<std::uint64_t> flushTask;

    void noteBasis(std::string_view key) {
        const platform::Value* seen = platform::find(*file.read().values, key);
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
        auto content = domain_->file.read();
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

private:
    std::shared_ptr<Domain> domain_;
};

SimUserDefaults::SimUserDefaults(Desktop& desktop)
    : desktop_(desktop), queue_(std::make_shared<const QueueIdentity>(QueueIdentity{0, "cfprefsd", true, false})) {}

SimUserDefaults::~SimUserDefaults() {
    // Pending flush tasks find no owner and do nothing; the scheduler may already be gone.
    for (auto& [name, domain] : domains_) domain->owner = nullptr;
}

platform::UserDefaultsRef SimUserDefaults::openSuite(std::string_view suiteName) {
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
    return std::make_shared<Suite>(it->second);
}

void SimUserDefaults::flushAll() {
    for (auto& [name, domain] : domains_) flush(*domain);
}

void SimUserDefaults::setSuiteOpenable(std::string_view suiteName, bool openable) {
    if (openable) {
        if (auto it = unopenable_.find(suiteName); it != unopenable_.end()) unopenable_.erase(it);
    } else {
        unopenable_.emplace(suiteName);
    }
}

std::filesystem::path SimUserDefaults::suitePath(std::string_view suiteName) const {
    return suiteFilePath(desktop_.home(), suiteName);
}

bool SimUserDefaults::flush(Domain& domain) {
    if (domain.pending.empty()) return true;
    WriteResult result = domain.file.merge(domain.pending, &domain.basis);
    if (result != WriteResult::written) {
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
    // The change must see this process's own pending value for the key, so it goes out first.
    if (auto it = domain.pending.find(key); it != domain.pending.end()) {
        KeyChanges own;
        own.emplace(it->first, it->second);
        WriteResult result = domain.file.merge(own, &domain.basis);
        if (result != WriteResult::written) {
            reportFailure(domain, result);
            return platform::ModifyResult::failed;
        }
        desktop_.record(EffectKind::settingWritten, it->first);
        domain.settle({it->first});
        if (domain.pending.empty()) cancelFlush(domain);
    }
    platform::ModifyResult outcome = platform::ModifyResult::failed;
    WriteResult result = domain.file.modify(key, change, &outcome);
    if (result != WriteResult::written) reportFailure(domain, result);
    if (outcome == platform::ModifyResult::written) desktop_.record(EffectKind::settingWritten, std::string(key));
    return outcome;
}

void SimUserDefaults::reportFailure(const Domain& domain, WriteResult result) {
    std::string line = "Preferences file " + domain.file.path().string();
    const std::string& problem = domain.file.problem();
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
    desktop_.record(EffectKind::systemLog, std::move(line));
}

}  // namespace sim

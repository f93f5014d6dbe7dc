#include "Store/SuiteSnapshot.h"

namespace store {

bool isSameRevision(const platform::Value& a, const platform::Value& b) {
    if (a.type() != b.type()) return false;
    if (a.asArray()) return a.asArray() == b.asArray();
    if (a.asDictionary()) return a.asDictionary() == b.asDictionary();
    if (a.asData()) return a.asData() == b.asData();
    return a == b;
}

std::vector<DerivedValue> deriveValues(const SuiteDerivations& derivations, const platform::Dictionary& values,
                                       const std::vector<DerivedValue>* previous) {
    std::vector<DerivedValue> derived;
    for (const auto& [key, derivation] : derivations) {
        const platform::Value* value = platform::find(values, key);
        const DerivedValue* kept = nullptr;
        if (previous) {
            for (const auto& made : *previous) {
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
            DerivedValue{key, value ? std::optional<platform::Value>(*value) : std::nullopt, derivation(value)});
    }
    return derived;
}

std::shared_ptr<const void> SuiteSnapshot::derivedFor(std::string_view key) const {
    for (const auto& made : derived) {
        if (made.key == key) return made.made;
    }
    return nullptr;
}

bool isHeldAlone(const std::shared_ptr<const SuiteSnapshot>& snapshot) {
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

std::vector<DerivedValue> SuitePublication::derive(const PreferencesFile::Content& content,
                                                   const SuiteSnapshot* previous) {
    SuiteDerivations derivations;
    {
        std::lock_guard lock(derivationMutex_);
        for (const auto& [key, derivation] : derivations_) derivations.emplace_back(key, derivation);
    }
    return deriveValues(derivations, *content.values, previous ? &previous->derived : nullptr);
}

std::shared_ptr<const SuiteSnapshot> SuitePublication::publish(const PreferencesFile::Content& content,
                                                               std::uint64_t version) {
    auto current = snapshot_.load(std::memory_order_acquire);
    if (current && current->version > version) return nullptr;
    auto next = std::make_shared<const SuiteSnapshot>(SuiteSnapshot{content, version, derive(content, current.get())});
    while (!current || current->version < version) {
        if (snapshot_.compare_exchange_weak(current, next, std::memory_order_acq_rel)) return current;
    }
    return nullptr;
}

std::shared_ptr<const SuiteSnapshot> SuitePublication::setDerivation(
    std::string_view key, platform::UserDefaultsSuite::Derivation derivation) {
    {
        std::lock_guard lock(derivationMutex_);
        derivations_.insert_or_assign(std::string(key), std::move(derivation));
    }
    auto current = snapshot_.load(std::memory_order_acquire);
    while (current) {
        auto next = std::make_shared<const SuiteSnapshot>(
            SuiteSnapshot{current->content, current->version, derive(current->content, nullptr)});
        if (snapshot_.compare_exchange_strong(current, next, std::memory_order_acq_rel)) return current;
    }
    return nullptr;
}

}  // namespace store

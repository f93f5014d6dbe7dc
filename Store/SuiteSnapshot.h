// A settings suite's published snapshot: the file's content as this process sees it, and what
// each key's derivation made of it, kept from one snapshot to the next while the key's value
// stays the same revision. A snapshot is immutable once published; SuitePublication hands it out
// with one atomic load and replaces it by compare-and-swap. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/UserDefaults.h"
#include "Platform/Value.h"
#include "Store/PreferencesFile.h"

namespace store {

// What a derivation made of one key's value, with the value it was made from (none: the key
// was not there).
struct DerivedValue {
    std::string key;
    std::optional<platform::Value> source;
    std::shared_ptr<const void> made;
};

using SuiteDerivations = std::vector<std::pair<std::string, platform::UserDefaultsSuite::Derivation>>;

// Whether two values are the same revision: shared containers by identity (a walk of a long
// list would cost what deriving again does), the rest by value.
bool isSameRevision(const platform::Value& a, const platform::Value& b);

// Each derivation's work on `values`, in the order given: kept from `previous` (may be null)
// where the key's value is the same revision as the one it was made from, made afresh otherwise.
std::vector<DerivedValue> deriveValues(const SuiteDerivations& derivations, const platform::Dictionary& values,
                                       const std::vector<DerivedValue>* previous);

struct SuiteSnapshot {
    PreferencesFile::Content content;
    std::uint64_t version = 0;  // later reads and writes publish higher versions
    std::vector<DerivedValue> derived;

    const platform::Value* find(std::string_view key) const { return platform::find(*content.values, key); }
    std::shared_ptr<const void> derivedFor(std::string_view key) const;
};

// Whether the snapshot is the only holder of its content's containers (and the derivations'
// copies of them): dropping it frees the whole tree.
bool isHeldAlone(const std::shared_ptr<const SuiteSnapshot>& snapshot);

// One suite's current snapshot and its derivations. Where every read, reload and write of the
// suite meets: what is derived from the content is made here, once per published snapshot.
class SuitePublication {
public:
    // The snapshot published last; null before the first.
    std::shared_ptr<const SuiteSnapshot> current() const { return snapshot_.load(std::memory_order_acquire); }

    // Publishes what a read or write numbered `version` saw, unless a later one is published
    // already (a reload that began before a later write must not put back what it read). Gives
    // the snapshot it replaced, for the caller to free where freeing costs nothing.
    std::shared_ptr<const SuiteSnapshot> publish(const PreferencesFile::Content& content, std::uint64_t version);

    // Sets the key's derivation. Before the first snapshot the first publication makes it;
    // otherwise every key's work is made afresh now (the replaced derivation may have made this
    // key's), at the same version, so that a reload under way still lands. Gives the snapshot
    // replaced, as publish does.
    std::shared_ptr<const SuiteSnapshot> setDerivation(std::string_view key,
                                                       platform::UserDefaultsSuite::Derivation derivation);

private:
    std::vector<DerivedValue> derive(const PreferencesFile::Content& content, const SuiteSnapshot* previous);

    std::atomic<std::shared_ptr<const SuiteSnapshot>> snapshot_;
    // Per key, under derivationMutex_: publishers on other threads read them.
    std::mutex derivationMutex_;
    std::map<std::string, platform::UserDefaultsSuite::Derivation, std::less<>> derivations_;
};

}  // namespace store

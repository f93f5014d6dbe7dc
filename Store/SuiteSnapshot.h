// A settings suite's derived values: what each key's derivation made of the key's value, kept
// from one published snapshot to the next while the value stays the same revision. Shared by
// the desktops' user defaults. No state; any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/UserDefaults.h"
#include "Platform/Value.h"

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

}  // namespace store

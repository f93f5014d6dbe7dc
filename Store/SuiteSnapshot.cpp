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

}  // namespace store

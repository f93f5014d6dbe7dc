// What the store's readers of property lists share: how deep they follow containers, what they
// note beside the value, and a dictionary built from a file's entries in any order. Internal to
// the store; no state; any thread.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Value.h"

namespace store::detail {

// Real preferences are shallow; the cap keeps a hostile file from exhausting the stack.
inline constexpr int kMaxNesting = 512;

// What a reading gathers beside the value.
struct Reading {
    // The first thing read that the value does not carry, named for a log line: a key that a
    // dictionary holds twice keeps its first value here, and a rewrite would drop the other.
    std::string uncarried;
};

// The entries of one dictionary as a file gives them, sorted once at the end: a dictionary is a
// sorted vector, so placing each key as it comes would move the later entries for every key out
// of order, and a hostile file of keys in reverse order would take quadratic time.
class DictionaryBuilder {
public:
    void reserve(std::size_t count) { items_.reserve(count); }
    void add(platform::Text key, platform::Value value) { items_.emplace_back(std::move(key), std::move(value)); }

    // Of a key held twice the first stays, and the reading names it: a rewrite would drop the other.
    platform::Value build(Reading& reading) && {
        const auto keyLess = [](const Item& a, const Item& b) { return a.first < b.first; };
        // Writers usually sort their keys.
        if (!std::is_sorted(items_.begin(), items_.end(), keyLess))
            std::stable_sort(items_.begin(), items_.end(), keyLess);
        const auto sameKey = [](const Item& a, const Item& b) { return a.first == b.first; };
        // Each key once, as nearly always: the items become the entries, with no other allocation.
        if (std::adjacent_find(items_.begin(), items_.end(), sameKey) == items_.end()) {
            platform::Dictionary dictionary(std::move(items_));
            items_.clear();
            return platform::Value(std::move(dictionary));
        }
        platform::Dictionary::Entries entries;
        entries.reserve(items_.size());
        for (Item& item : items_) {
            if (!entries.empty() && entries.back().first == item.first) {
                if (reading.uncarried.empty()) reading.uncarried = "the key " + item.first + " twice in a dictionary";
                continue;
            }
            entries.push_back(std::move(item));
        }
        items_.clear();
        return platform::Value(platform::Dictionary(std::move(entries)));
    }

private:
    using Item = std::pair<platform::Text, platform::Value>;
    std::vector<Item> items_;
};

}  // namespace store::detail

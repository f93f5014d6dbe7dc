// The location list grouped by application, so that a click reads only the records of the
// frontmost application. Built once per revision of the list; immutable; any queue, and `of`
// keeps one per thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/Value.h"

class QXLocationIndex {
public:
    explicit QXLocationIndex(const std::shared_ptr<const platform::Array>& list);

    // The index of `list`: the one made last when `list` is still the same revision (the same
    // shared value), else a new one, kept in its place.
    static std::shared_ptr<const QXLocationIndex> of(const std::shared_ptr<const platform::Array>& list);

    // Whether this is the index of `list` (the same revision: the same shared value).
    // A list alive at the address the index's list had, while that one is alive, is that list:
    // no lock of the weak handle.
    bool isOf(const std::shared_ptr<const platform::Array>& list) const {
        return list && list.get() == address_ && !list_.expired();
    }

    // Whether every element of the list is a record; when one is not, the list counts for nothing.
    bool isEveryElementARecord() const { return isEveryElementARecord_; }
    // The positions in the list of the records whose "BundleIdentifier" is a string equivalent
    // to `bundleIdentifier` (Unicode canonical equivalence), in list order.
    std::span<const std::uint32_t> recordsOf(std::string_view bundleIdentifier) const;

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    using Positions = std::vector<std::uint32_t>;

    // Not owned: the index is used only with the list it was made from, which the caller holds.
    std::weak_ptr<const platform::Array> list_;
    const platform::Array* address_ = nullptr;
    bool isEveryElementARecord_ = true;
    // Keyed by the canonical form of the bundle identifier.
    std::unordered_map<std::string, Positions, TextHash, std::equal_to<>> positions_;
};

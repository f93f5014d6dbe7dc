// A writer of binary property lists ("bplist00") that takes time in proportion to the value's
// size. libplist's own binary writer slows down with the square of the number of objects (its
// uniquing compares nodes), which made a settings file of many records take a minute to write.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Platform/Value.h"

namespace store {

// Where a tree holds integers of 2^63 and above. A value keeps such an integer as its 64 bits
// read signed, so a writer must be told which to write back unsigned. Containers are immutable
// and shared, so one is known by its address; each entry holds its container, so that the
// address stays its own.
class UnsignedIntegers {
public:
    bool empty() const { return containers_.empty(); }
    bool contains(const platform::Dictionary& dictionary, std::string_view key) const;
    bool contains(const platform::Array& array, std::size_t index) const;
    void add(const platform::Value& dictionary, std::string key);
    void add(const platform::Value& array, std::size_t index);
    // Only the entries whose containers are in the tree (the rest would keep old trees alive).
    UnsignedIntegers within(const platform::Value& tree) const;

private:
    struct Entry {
        platform::Value container;
        std::set<std::string, std::less<>> keys;
        std::set<std::size_t> indices;
    };
    std::unordered_map<const void*, Entry> containers_;
};

// How values are carried where the file's readers need it.
struct BinaryEncoding {
    // Makes text that is not valid UTF-8, or holds a NUL, into text that is; without it such
    // text is refused.
    std::string (*repairText)(std::string_view text) = nullptr;
    // The seconds to write for a date; without it, the date's own.
    double (*dateSeconds)(double seconds) = nullptr;
    // Integers to write unsigned; without it, every integer is signed.
    const UnsignedIntegers* unsignedIntegers = nullptr;
};

// The value as a binary property list: equal strings (keys included) are written once, every
// other object where it stands. Empty when some text cannot be carried.
std::string writeBinaryPropertyList(const platform::Value& value, const BinaryEncoding& encoding = {});

}  // namespace store

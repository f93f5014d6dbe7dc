// A writer of binary property lists ("bplist00") that takes time in proportion to the value's
// size. libplist's own binary writer slows down with the square of the number of objects (its
// uniquing compares nodes), which made a settings file of many records take a minute to write.
#pragma once

#include <string>
#include <string_view>

#include "Platform/Value.h"

namespace store {

// How values are carried where the file's readers need it.
struct BinaryEncoding {
    // Makes text that is not valid UTF-8, or holds a NUL, into text that is; without it such
    // text is refused.
    std::string (*repairText)(std::string_view text) = nullptr;
    // The seconds to write for a date; without it, the date's own.
    double (*dateSeconds)(double seconds) = nullptr;
};

// The value as a binary property list: equal strings (keys included) are written once, every
// other object where it stands. Empty when some text cannot be carried.
std::string writeBinaryPropertyList(const platform::Value& value, const BinaryEncoding& encoding = {});

}  // namespace store

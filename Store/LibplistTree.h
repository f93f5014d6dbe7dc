// Values and libplist 2.2's trees, converted with the mends its faults need: unsigned integers
// and dates it cannot make directly, text it would garble. Internal to the store; no state; any
// thread.
#pragma once

#include <plist/plist.h>

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Value.h"
#include "Store/PropertyListReading.h"

namespace store::detail {

// A tree as a value; nothing for a type a value cannot carry (a keyed-archive UID) or nesting
// beyond kMaxNesting.
std::optional<platform::Value> valueFromNode(plist_t node, Reading& reading);
// The value as a tree, for libplist's writers; the caller frees it.
plist_t nodeFromValue(const platform::Value& value);

// Text as libplist carries it through unchanged: invalid UTF-8 and NUL become U+FFFD.
std::string plainUtf8(std::string_view text);
// The seconds to write for a date so that libplist's reading gives the same date back.
double carriedDateSeconds(double total);
// The first key, string or date of the value that a rewrite would not carry as it is, named
// with where it stands; empty when there is none.
std::string firstUncarriedIn(const platform::Value& value);

}  // namespace store::detail

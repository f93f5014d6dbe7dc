// Binary property lists ("bplist00") read before, or instead of, libplist: the walk that guards
// libplist's recursive parser, and a direct reader of the objects settings files are made of.
// Both read the trailer, the offset table and the counts through one reader of them, so that
// they see the same objects. Internal to the store; no state; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Value.h"
#include "Store/PropertyListReading.h"

namespace store::detail {

// What the walk of every object reachable from the top found.
struct BinaryScan {
    // False when libplist must not see the bytes: nested deeper than kMaxNesting, a container
    // inside itself, a tree that expands far beyond the file's references (libplist copies an
    // object for every reference to it), a key with a NUL (libplist 2.2 asserts on it), or a
    // structure the walk cannot follow (libplist would refuse it anyway).
    bool isSafe = false;
    // What any reading of the file would not carry as the platform has it, named for a log
    // line: an integer beyond 64 bits (libplist keeps its low eight bytes), text marked ASCII
    // with bytes above 127 (the platform reads them as Latin-1, libplist as they are). Empty
    // when nothing.
    std::string uncarried;
};
BinaryScan scanBinaryPropertyList(std::string_view bytes);

// The value as libplist's tree would give it, or nothing when the reader declines (dates, sets,
// UIDs, text it would have to mend): such files are libplist's to read. Only for bytes the scan
// found safe, so its recursion is bounded.
std::optional<platform::Value> readBinaryPropertyListDirectly(std::string_view bytes, Reading& reading);

}  // namespace store::detail

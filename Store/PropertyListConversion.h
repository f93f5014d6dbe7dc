// Property-list bytes and values, converted through libplist 2.2 with the workarounds its
// faults need: bounded scans before its recursive parser sees the bytes, unsigned integers and
// dates it cannot make directly, text it would garble. No state; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Value.h"
#include "Store/BinaryPropertyList.h"

namespace store {

enum class FileFormat { binary, xml };

// Property-list bytes ↔ values, through libplist. Absent when the bytes do not parse or hold a
// type a value cannot carry (a keyed-archive UID). Text that is not UTF-8, and NUL characters,
// are written as U+FFFD, because libplist would garble or cut them. Dates carry microseconds in
// binary and whole seconds in XML; one between -1 and 0 seconds reads back positive (libplist
// 2.2 hands out the seconds and a fraction without its sign). Bytes nested deeper than
// real preferences ever are (or that refer to themselves) are refused before libplist, whose
// parser recurses, sees them.
std::optional<platform::Value> parsePropertyList(std::string_view bytes, FileFormat* format = nullptr);

// A parse with what a rewrite needs to carry the values exactly.
struct ParsedPropertyList {
    std::optional<platform::Value> value;
    FileFormat format = FileFormat::binary;
    // What the bytes hold that the value cannot carry (an integer beyond 64 bits, text marked
    // ASCII with bytes above 127), named for a log line; empty when nothing.
    std::string uncarried;
};
// Binary files of the usual objects are read directly; the rest goes through libplist's tree.
ParsedPropertyList parsePropertyListExactly(std::string_view bytes);
// The same through libplist's tree always: the reference the direct reader is held to.
ParsedPropertyList parsePropertyListThroughLibplist(std::string_view bytes);

// Empty when libplist produces nothing.
std::string serializePropertyList(const platform::Value& value, FileFormat format);

// The first key, string or date of the value that a rewrite through libplist would not carry
// as it is, named with where it stands; empty when there is none.
std::string uncarriedValueIn(const platform::Value& value);

}  // namespace store

#include "Sim/PreferencesFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "Sim/BinaryPropertyList.h"

namespace sim {

namespace fs = std::filesystem;
using platform::Array;
using platform::Data;
using platform::Date;
using platform::Dictionary;
using platform::Value;

std::filesystem::path suiteFilePath(const std::filesystem::path& home, std::string_view suite) {
    std::string file(suite);
    file += ".plist";
    return home / "Library" / "Group Containers" / std::string(suite) / "Library" / "Preferences" / file;
}

// ---------------------------------------------------------------------------------------------
// Values ↔ libplist nodes

namespace {

// Real preferences are shallow; the cap keeps a hostile file from exhausting the stack here.
constexpr int kMaxNesting = 512;

struct NodeDeleter {
    void operator()(void* node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, NodeDeleter>;

// What a conversion from libplist's tree gathers beside the value.
struct Reading {
    UnsignedIntegers unsignedIntegers;
    // The first thing read that the value does not carry: a key that a dictionary holds twice
    // keeps its first value here, and a rewrite would drop the other.
    std::string uncarried;
};

std::optional<Value> fromNode(plist_t node, int depth, Reading& reading, bool* isUnsigned = nullptr);

std::optional<Value> dictionaryFromNode(plist_t node, int depth, Reading& reading) {
    Dictionary dictionary;
    std::vector<std::string> unsignedKeys;
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(node, &iterator);
    if (!iterator) return std::nullopt;
    bool complete = true;
    for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, iterator, &key, &item);
        if (!item) {
            std::free(key);
            break;
        }
        bool isUnsigned = false;
        auto value = fromNode(item, depth + 1, reading, &isUnsigned);
        if (value && key) {
            // Writers usually sort keys, which makes the hint exact.
            const std::size_t before = dictionary.size();
            dictionary.emplace_hint(dictionary.end(), key, std::move(*value));
            if (dictionary.size() == before) {
                if (reading.uncarried.empty())
                    reading.uncarried = "the key " + std::string(key) + " twice in a dictionary";
            } else if (isUnsigned) {
                unsignedKeys.emplace_back(key);
            }
        } else {
            complete = false;
        }
        std::free(key);
        if (!complete) break;
    }
    std::free(iterator);
    if (!complete) return std::nullopt;
    Value result(std::move(dictionary));
    for (std::string& key : unsignedKeys) reading.unsignedIntegers.add(result, std::move(key));
    return result;
}

std::optional<Value> arrayFromNode(plist_t node, int depth, Reading& reading) {
    Array array;
    std::vector<std::size_t> unsignedIndices;
    array.reserve(plist_array_get_size(node));
    plist_array_iter iterator = nullptr;
    plist_array_new_iter(node, &iterator);
    if (!iterator) return std::nullopt;
    bool complete = true;
    for (;;) {
        plist_t item = nullptr;
        plist_array_next_item(node, iterator, &item);
        if (!item) break;
        bool isUnsigned = false;
        auto value = fromNode(item, depth + 1, reading, &isUnsigned);
        if (!value) {
            complete = false;
            break;
        }
        if (isUnsigned) unsignedIndices.push_back(array.size());
        array.push_back(std::move(*value));
    }
    std::free(iterator);
    if (!complete) return std::nullopt;
    Value result(std::move(array));
    for (std::size_t index : unsignedIndices) reading.unsignedIntegers.add(result, index);
    return result;
}

// Whether an integer node libplist read holds an unsigned number. 2.2 keeps every integer as 64
// bits and says which it was only by how it writes the node: unsigned ones of 2^63 and above
// as sixteen bytes (marker 0x14) in a binary property list.
bool isUnsignedIntegerNode(plist_t node) {
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(node, &bytes, &length);
    const bool isUnsigned = bytes && length > 8 && static_cast<unsigned char>(bytes[8]) == 0x14;
    plist_to_bin_free(bytes);
    return isUnsigned;
}

std::optional<Value> fromNode(plist_t node, int depth, Reading& reading, bool* isUnsigned) {
    if (depth > kMaxNesting) return std::nullopt;
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return Value(b != 0);
        }
        case PLIST_UINT: {
            // libplist 2.2 keeps every integer unsigned; a signed 64-bit one comes back by cast,
            // and so does one of 2^63 and above, whose place is noted to write it back as it was.
            std::uint64_t u = 0;
            plist_get_uint_val(node, &u);
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) && isUnsigned &&
                isUnsignedIntegerNode(node)) {
                *isUnsigned = true;
            }
            return Value(static_cast<std::int64_t>(u));
        }
        case PLIST_REAL: {
            double r = 0;
            plist_get_real_val(node, &r);
            return Value(r);
        }
        case PLIST_STRING: {
            std::uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            return Value(text ? std::string(text, static_cast<std::size_t>(length)) : std::string());
        }
        case PLIST_DATA: {
            std::uint64_t length = 0;
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(plist_get_data_ptr(node, &length));
            return Value(bytes ? Data(bytes, bytes + length) : Data());
        }
        case PLIST_DATE: {
            // 2.2 gives the seconds truncated toward zero and the fraction without its sign. A
            // date beyond 32-bit seconds comes back as nonsense, seconds and fraction both the
            // lowest integer: it reads as that second, and is never written back
            // (isRepresentable).
            std::int32_t seconds = 0;
            std::int32_t micros = 0;
            plist_get_date_val(node, &seconds, &micros);
            if (micros < 0 || micros > 999'999) micros = 0;
            double fraction = micros / 1e6;
            double total = seconds < 0 ? seconds - fraction : seconds + fraction;
            return Value(Date{total});
        }
        case PLIST_ARRAY:
            return arrayFromNode(node, depth, reading);
        case PLIST_DICT:
            return dictionaryFromNode(node, depth, reading);
        default:
            return std::nullopt;
    }
}

// Whether the bytes are UTF-8 without NUL: what libplist carries through unchanged.
bool isPlainUtf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x01 && c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t lowest = 0;
        std::uint32_t code = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2, lowest = 0x80, code = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3, lowest = 0x800, code = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4, lowest = 0x10000, code = c & 0x07u;
        } else {
            return false;
        }
        if (i + length > n) return false;
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0u) != 0x80u) return false;
            code = (code << 6) | (next & 0x3Fu);
        }
        if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// The text as libplist may take it: each byte that does not start a valid sequence, and each
// NUL, becomes U+FFFD.
std::string plainUtf8(std::string_view text) {
    if (isPlainUtf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t length = 1;
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0xC2 && c <= 0xDF)
            length = 2;
        else if (c >= 0xE0 && c <= 0xEF)
            length = 3;
        else if (c >= 0xF0 && c <= 0xF4)
            length = 4;
        if (c != 0 && i + length <= text.size() && isPlainUtf8(text.substr(i, length))) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// Where a value stands in the file, for a log line: its keys and indices from the top.
std::string placeName(const std::vector<std::string>& place) {
    if (place.empty()) return "at the top";
    std::string name = "under ";
    for (std::size_t i = 0; i < place.size(); ++i) {
        if (i) name += " / ";
        name += place[i];
    }
    return name;
}

std::string shownDate(double seconds) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", seconds);
    return buffer;
}

// The first key, string or date of the value that would not be written back as it was read,
// named with its place; empty when there is none.
std::string uncarriedIn(const Value& value, std::vector<std::string>& place) {
    if (place.size() > static_cast<std::size_t>(kMaxNesting)) return "values nested too deep " + placeName(place);
    if (auto text = value.asString()) {
        return isPlainUtf8(*text) ? std::string() : "text that is not UTF-8 or holds NUL " + placeName(place);
    }
    if (auto date = value.asDate()) {
        // libplist 2.2 carries dates in 32-bit seconds; the lowest second is also what it makes
        // of any date beyond them.
        constexpr double lowest = std::numeric_limits<std::int32_t>::min();
        constexpr double beyondHighest = std::numeric_limits<std::int32_t>::max() + 1.0;
        const double seconds = date->secondsSinceReferenceDate;
        if (seconds > lowest && seconds < beyondHighest) return {};
        // What libplist read from a date beyond its range is that lowest second, not the date.
        const std::string shown = seconds == lowest ? "a date" : "the date " + shownDate(seconds) + " s from 2001";
        return shown + " " + placeName(place) + ", outside 1932-12-13 to 2069-01-19";
    }
    if (const Array* array = value.asArray()) {
        for (std::size_t i = 0; i < array->size(); ++i) {
            place.push_back("item " + std::to_string(i));
            std::string found = uncarriedIn((*array)[i], place);
            place.pop_back();
            if (!found.empty()) return found;
        }
        return {};
    }
    if (const Dictionary* dictionary = value.asDictionary()) {
        for (const auto& [key, element] : *dictionary) {
            place.push_back(isPlainUtf8(key) ? std::string(key.view()) : plainUtf8(key));
            std::string found = isPlainUtf8(key) ? uncarriedIn(element, place)
                                                 : "a key that is not UTF-8 or holds NUL " + placeName(place);
            place.pop_back();
            if (!found.empty()) return found;
        }
    }
    return {};
}

std::string uncarriedIn(const Value& value) {
    std::vector<std::string> place;
    return uncarriedIn(value, place);
}

// A date node holding exactly these seconds. libplist 2.2 makes dates only from whole seconds
// and microseconds, summed in a double that lands below the microsecond as often as not, so the
// node is read from a one-object binary property list instead: "bplist00", the date object, its
// offset and the trailer.
plist_t dateNode(double seconds) {
    std::array<char, 50> bytes{};
    std::memcpy(bytes.data(), "bplist00", 8);
    bytes[8] = '\x33';
    const auto bits = std::bit_cast<std::uint64_t>(seconds);
    for (int i = 0; i < 8; ++i) bytes[9 + i] = static_cast<char>((bits >> (56 - 8 * i)) & 0xFFu);
    bytes[17] = 8;  // the offset table: the object at 8
    char* trailer = bytes.data() + 18;
    trailer[6] = 1;    // offset size
    trailer[7] = 1;    // reference size
    trailer[15] = 1;   // one object; the top object is the first
    trailer[31] = 17;  // where the offset table starts
    plist_t node = nullptr;
    plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &node);
    if (node) return node;
    return plist_new_date(static_cast<std::int32_t>(seconds), 0);
}

// The seconds to write for a date. What the reader above gives back is the seconds truncated
// toward zero, then the microseconds of the rest: the double written lies half a microsecond
// into that microsecond, so that the reader's truncation lands on it again and a rewrite of
// the file never moves a date.
double carriedDateSeconds(double total) {
    if (!std::isfinite(total)) total = 0;
    double whole = std::trunc(total);
    double micros = std::round(std::abs(total - whole) * 1e6);
    if (micros >= 1e6) {
        whole += total < 0 ? -1 : 1;
        micros = 0;
    }
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    if (whole < lo) whole = lo, micros = 0;
    if (whole > hi) whole = hi, micros = 0;
    return whole + std::copysign((micros + 0.5) / 1e6, total);
}

// An integer node of 2^63 or above that libplist writes unsigned: it makes such nodes only from
// a sixteen-byte integer object, so it is read from a one-object binary property list.
plist_t unsignedNode(std::uint64_t number) {
    std::array<char, 58> bytes{};
    std::memcpy(bytes.data(), "bplist00", 8);
    bytes[8] = '\x14';
    for (int i = 0; i < 8; ++i) bytes[17 + i] = static_cast<char>((number >> (56 - 8 * i)) & 0xFFu);
    bytes[25] = 8;  // the offset table: the object at 8
    char* trailer = bytes.data() + 26;
    trailer[6] = 1;    // offset size
    trailer[7] = 1;    // reference size
    trailer[15] = 1;   // one object; the top object is the first
    trailer[31] = 25;  // where the offset table starts
    plist_t node = nullptr;
    plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &node);
    if (node) return node;
    return plist_new_uint(number);
}

plist_t toNode(const Value& value, const UnsignedIntegers* unsignedIntegers, bool isUnsigned = false) {
    switch (value.type()) {
        case Value::Type::dictionary: {
            plist_t node = plist_new_dict();
            const Dictionary& dictionary = *value.asDictionary();
            for (const auto& [key, element] : dictionary) {
                const bool marked = unsignedIntegers && unsignedIntegers->contains(dictionary, key);
                plist_dict_set_item(node, plainUtf8(key).c_str(), toNode(element, unsignedIntegers, marked));
            }
            return node;
        }
        case Value::Type::array: {
            plist_t node = plist_new_array();
            const Array& array = *value.asArray();
            for (std::size_t i = 0; i < array.size(); ++i) {
                const bool marked = unsignedIntegers && unsignedIntegers->contains(array, i);
                plist_array_append_item(node, toNode(array[i], unsignedIntegers, marked));
            }
            return node;
        }
        case Value::Type::string:
            return plist_new_string(plainUtf8(*value.asString()).c_str());
        case Value::Type::boolean:
            return plist_new_bool(*value.asBoolean() ? 1 : 0);
        case Value::Type::integer: {
            const auto number = static_cast<std::uint64_t>(*value.asInteger());
            return isUnsigned && *value.asInteger() < 0 ? unsignedNode(number) : plist_new_uint(number);
        }
        case Value::Type::real:
            return plist_new_real(*value.asReal());
        case Value::Type::data: {
            const Data& data = *value.asData();
            return plist_new_data(reinterpret_cast<const char*>(data.data()), data.size());
        }
        case Value::Type::date:
            return dateNode(carriedDateSeconds(value.asDate()->secondsSinceReferenceDate));
    }
    return plist_new_string("");
}

// Binary property lists, read just far enough to see every dictionary's keys (libplist 2.2
// asserts, and so ends the process, when it hands out a key with a NUL character in it) and how
// deep containers nest (its parser recurses once per level, so a file nested a hundred thousand
// deep overflows the stack).
class BinaryScan {
public:
    explicit BinaryScan(std::string_view bytes)
        : data_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()) {
        constexpr std::size_t kTrailerSize = 32;
        if (size_ < 8 + kTrailerSize) return;
        const unsigned char* trailer = data_ + size_ - kTrailerSize;
        offsetSize_ = trailer[6];
        refSize_ = trailer[7];
        objects_ = bigEndian(trailer + 8, 8);
        top_ = bigEndian(trailer + 16, 8);
        table_ = bigEndian(trailer + 24, 8);
        isValid_ = offsetSize_ > 0 && offsetSize_ <= 8 && refSize_ > 0 && refSize_ <= 8 && table_ < size_ &&
                   objects_ <= (size_ - table_) / offsetSize_;
    }

    // Whether some dictionary has a key (an ASCII or UTF-16 string object) with a NUL in it.
    // Anything out of bounds is passed over: libplist refuses it on its own.
    bool hasKeyWithNul() const {
        if (!isValid_) return false;
        for (std::uint64_t i = 0; i < objects_; ++i) {
            auto offset = objectAt(i);
            if (!offset || (data_[*offset] & 0xF0u) != 0xD0u) continue;
            std::uint64_t keys = 0;
            auto count = countAt(*offset, keys);
            if (!count || *count > (size_ - keys) / refSize_) continue;
            for (std::uint64_t k = 0; k < *count; ++k) {
                if (isTextWithNul(objectAt(bigEndian(data_ + keys + k * refSize_, refSize_)))) return true;
            }
        }
        return false;
    }

    // Whether no path from the top object passes more than kMaxNesting containers below the
    // top one, no container holds itself, and the tree libplist makes (it copies an object for
    // every reference to it) is not much larger than the file's references: a few shared
    // containers, each nested in the next, would otherwise expand to billions of nodes. Walked
    // without recursion, each object looked at once, so the walk is linear in the file. A
    // structure it cannot follow counts as refused: libplist would refuse it anyway.
    bool isShallow() const {
        if (!isValid_ || top_ >= objects_) return false;
        constexpr std::uint16_t kUnseen = 0xFFFF;
        constexpr std::uint16_t kOnPath = 0xFFFE;
        // Per object: unseen, on the path being walked, or the containers at and below it; and
        // the nodes its tree has once expanded.
        std::vector<std::uint16_t> height(static_cast<std::size_t>(objects_), kUnseen);
        std::vector<std::uint64_t> nodes(static_cast<std::size_t>(objects_), 1);
        std::uint64_t references = 0;
        struct Frame {
            std::uint64_t object;
            std::uint64_t refs;   // where its references start
            std::uint64_t count;  // how many
            std::uint64_t next = 0;
            std::uint16_t below = 0;
            std::uint64_t nodes = 1;
        };
        auto saturated = [](std::uint64_t a, std::uint64_t b) {
            return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                                     : a + b;
        };
        std::vector<Frame> path;
        auto enter = [&](std::uint64_t object) -> bool {
            auto offset = objectAt(object);
            if (!offset) return false;
            const unsigned marker = data_[*offset] & 0xF0u;
            if (marker != 0xA0u && marker != 0xC0u && marker != 0xD0u) {
                height[object] = 0;
                return true;
            }
            std::uint64_t refs = 0;
            auto count = countAt(*offset, refs);
            if (!count) return false;
            if (marker == 0xD0u && *count > std::numeric_limits<std::uint64_t>::max() / 2) return false;
            const std::uint64_t total = marker == 0xD0u ? *count * 2 : *count;
            if (refs > size_ || total > (size_ - refs) / refSize_) return false;
            if (path.size() > static_cast<std::size_t>(kMaxNesting)) return false;
            references += total;
            height[object] = kOnPath;
            path.push_back(Frame{object, refs, total});
            return true;
        };
        if (!enter(top_)) return false;
        while (!path.empty()) {
            Frame& frame = path.back();
            if (frame.next == frame.count) {
                const auto own = static_cast<std::uint16_t>(frame.below + 1);
                const std::uint64_t expanded = frame.nodes;
                height[frame.object] = own;
                nodes[frame.object] = expanded;
                path.pop_back();
                if (!path.empty()) {
                    path.back().below = std::max(path.back().below, own);
                    path.back().nodes = saturated(path.back().nodes, expanded);
                }
                continue;
            }
            const std::uint64_t child = bigEndian(data_ + frame.refs + frame.next * refSize_, refSize_);
            ++frame.next;
            if (child >= objects_) return false;
            const std::uint16_t known = height[child];
            if (known == kOnPath) return false;  // a container inside itself
            if (known == kUnseen) {
                if (!enter(child)) return false;
                if (height[child] == 0) frame.nodes = saturated(frame.nodes, 1);
                continue;
            }
            // Seen before, from elsewhere: its height, from the depth it stands at here.
            if (path.size() + known > static_cast<std::size_t>(kMaxNesting) + 1) return false;
            frame.below = std::max(frame.below, known);
            frame.nodes = saturated(frame.nodes, nodes[child]);
        }
        return nodes[top_] <= 2 * references + 1024;
    }

private:
    static std::uint64_t bigEndian(const unsigned char* at, unsigned width) {
        std::uint64_t value = 0;
        for (unsigned i = 0; i < width; ++i) value = (value << 8) | at[i];
        return value;
    }

    std::optional<std::uint64_t> objectAt(std::uint64_t ref) const {
        if (ref >= objects_) return std::nullopt;
        std::uint64_t offset = bigEndian(data_ + table_ + ref * offsetSize_, offsetSize_);
        if (offset >= size_) return std::nullopt;
        return offset;
    }

    // An object's count from its marker's low nibble, or from the integer object after it when
    // the nibble is 0xF; `start` becomes where its content begins.
    std::optional<std::uint64_t> countAt(std::uint64_t offset, std::uint64_t& start) const {
        const unsigned nibble = data_[offset] & 0x0Fu;
        start = offset + 1;
        if (nibble != 0x0F) return nibble;
        if (start >= size_ || (data_[start] & 0xF0u) != 0x10u || (data_[start] & 0x0Fu) > 4) return std::nullopt;
        const unsigned width = 1u << (data_[start] & 0x0Fu);
        if (width > size_ - start - 1) return std::nullopt;
        // A 16-byte integer counts by its low eight bytes, as libplist reads it.
        const unsigned skipped = width > 8 ? width - 8 : 0;
        const std::uint64_t count = bigEndian(data_ + start + 1 + skipped, width - skipped);
        start += 1 + width;
        return count;
    }

    bool isTextWithNul(std::optional<std::uint64_t> offset) const {
        if (!offset) return false;
        const unsigned marker = data_[*offset] & 0xF0u;
        if (marker != 0x50u && marker != 0x60u) return false;
        std::uint64_t text = 0;
        auto length = countAt(*offset, text);
        const std::uint64_t unit = marker == 0x50u ? 1 : 2;
        if (!length || *length > (size_ - text) / unit) return false;
        for (std::uint64_t c = 0; c < *length; ++c) {
            const unsigned char* at = data_ + text + c * unit;
            if (at[0] == 0 && (unit == 1 || at[1] == 0)) return true;
        }
        return false;
    }

    const unsigned char* data_;
    std::size_t size_;
    bool isValid_ = false;
    unsigned offsetSize_ = 0;
    unsigned refSize_ = 0;
    std::uint64_t objects_ = 0;
    std::uint64_t top_ = 0;
    std::uint64_t table_ = 0;
};

// Whether the text of an XML integer is one that libplist 2.2 reads exactly: decimal, within
// signed or unsigned 64 bits. Beyond them it reads the nearest limit, and other forms it reads
// as something else again.
bool isCarriedXmlInteger(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    const bool negative = text.starts_with('-');
    if (negative) text.remove_prefix(1);
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
    const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    return text.size() < limit.size() || (text.size() == limit.size() && text <= limit);
}

// XML property lists, read just far enough to count how deep elements nest (libplist's parser
// and its tree recurse per level) and to see integers it would not read exactly. One pass, no
// recursion.
struct XmlScan {
    bool isShallow = true;
    std::string uncarried;  // the first integer libplist would not read exactly
};

XmlScan scanXml(std::string_view text) {
    // Containers below the top one, plus the plist element, the top container and a leaf.
    constexpr std::size_t kMaxElementDepth = kMaxNesting + 3;
    XmlScan scan;
    std::size_t depth = 0;
    std::size_t at = 0;
    auto skipTo = [&](std::string_view end, std::size_t from) {
        const std::size_t found = text.find(end, from);
        at = found == std::string_view::npos ? text.size() : found + end.size();
    };
    while ((at = text.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = text.substr(at);
        if (rest.starts_with("<!--")) {
            skipTo("-->", at + 4);
        } else if (rest.starts_with("<![CDATA[")) {
            skipTo("]]>", at + 9);
        } else if (rest.starts_with("<?")) {
            skipTo("?>", at + 2);
        } else if (rest.starts_with("<!")) {
            skipTo(">", at + 2);
        } else {
            const std::size_t end = text.find('>', at);
            if (end == std::string_view::npos) break;
            const std::string_view tag = text.substr(at + 1, end - at - 1);
            at = end + 1;
            if (tag.starts_with('/')) {
                if (depth > 0) --depth;
                continue;
            }
            const bool isEmpty = tag.ends_with('/');
            const std::string_view name = tag.substr(0, tag.find_first_of(" \t\r\n/"));
            if (name == "integer" && scan.uncarried.empty()) {
                const std::size_t close = text.find('<', at);
                const std::string_view content =
                    isEmpty ? std::string_view()
                            : text.substr(at, close == std::string_view::npos ? std::string_view::npos : close - at);
                if (!isCarriedXmlInteger(content)) {
                    scan.uncarried = "the integer " + std::string(content.substr(0, 48)) +
                                     (content.size() > 48 ? "..." : "") + " (not a decimal within 64 bits)";
                }
            }
            if (!isEmpty && ++depth > kMaxElementDepth) {
                scan.isShallow = false;
                return scan;
            }
        }
    }
    return scan;
}

}  // namespace

ParsedPropertyList parsePropertyListExactly(std::string_view bytes) {
    ParsedPropertyList parsed;
    // libplist takes a 32-bit length, and reads nothing sensible from fewer than a few bytes.
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return parsed;
    const auto length = static_cast<std::uint32_t>(bytes.size());
    const bool isBinary = plist_is_binary(bytes.data(), length) != 0;
    if (isBinary) {
        BinaryScan scan(bytes);
        if (!scan.isShallow() || scan.hasKeyWithNul()) return parsed;
    } else {
        XmlScan scan = scanXml(bytes);
        if (!scan.isShallow) return parsed;
        parsed.uncarried = std::move(scan.uncarried);
    }
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), length, &raw);
    Node root(raw);
    if (!root) return parsed;
    Reading reading;
    parsed.value = fromNode(root.get(), 0, reading);
    parsed.format = isBinary ? FileFormat::binary : FileFormat::xml;
    parsed.unsignedIntegers = std::move(reading.unsignedIntegers);
    if (parsed.uncarried.empty()) parsed.uncarried = std::move(reading.uncarried);
    return parsed;
}

std::optional<platform::Value> parsePropertyList(std::string_view bytes, FileFormat* format) {
    ParsedPropertyList parsed = parsePropertyListExactly(bytes);
    if (parsed.value && format) *format = parsed.format;
    return std::move(parsed.value);
}

std::string serializePropertyList(const platform::Value& value, FileFormat format,
                                  const UnsignedIntegers* unsignedIntegers) {
    // libplist's binary writer takes time with the square of the objects: ours is linear.
    if (format == FileFormat::binary) {
        return writeBinaryPropertyList(value, {&plainUtf8, &carriedDateSeconds, unsignedIntegers});
    }
    Node root(toNode(value, unsignedIntegers));
    char* buffer = nullptr;
    std::uint32_t length = 0;
    std::string out;
    plist_to_xml(root.get(), &buffer, &length);
    if (buffer) out.assign(buffer, length);
    plist_to_xml_free(buffer);
    return out;
}

// ---------------------------------------------------------------------------------------------
// The file

namespace {

const std::shared_ptr<const Dictionary>& emptyDictionary() {
    static const auto empty = std::make_shared<const Dictionary>();
    return empty;
}

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    ~FileDescriptor() { close(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now, telling whether the close reported an error.
    bool close() {
        int fd = std::exchange(fd_, -1);
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_ = -1;
};

// The whole file from its start, whatever has been read from the descriptor before.
bool readAll(int fd, std::size_t sizeHint, std::string& out) {
    out.clear();
    out.resize(sizeHint + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) out.resize(out.size() * 2 + 4096);
        ssize_t got = ::pread(fd, out.data() + used, out.size() - used, static_cast<off_t>(used));
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    out.resize(used);
    return true;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

// Opens the file for reading without waiting on it: a FIFO or a device at the path would block
// an ordinary open (or the read after it) for ever. Only a regular file is read.
FileDescriptor openForReading(const fs::path& path, struct stat& st) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return fd;
    if (::fstat(fd.get(), &st) != 0) {
        fd.close();
        errno = EIO;
    }
    return fd;
}

// The clock file times are taken from: a file whose change time is not before it was read in
// this tick of it.
std::int64_t coarseNowNs() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A wait for an exclusive lock that ends at a deadline. The wait itself is a blocking flock on
// another thread, so that this process keeps its place among the waiters (polling would lose
// to a writer that locks again at once); past the deadline that thread is left to take the
// lock and let it go at once. Waits left so are few: past kMaxLeftWaits the wait polls.
struct LockWait {
    std::mutex mutex;
    std::condition_variable done;
    bool locked = false;
    bool abandoned = false;
};
std::atomic<int> leftWaits{0};
constexpr int kMaxLeftWaits = 4;

enum class LockOutcome { locked, busy, failed };

LockOutcome waitForLock(int fd, std::chrono::milliseconds limit) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockOutcome::locked;
        if (errno != EINTR) break;
    }
    if (errno != EWOULDBLOCK) return LockOutcome::failed;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (leftWaits.load() >= kMaxLeftWaits) {
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockOutcome::locked;
        }
        return LockOutcome::busy;
    }
    // The waiting thread's own descriptor of the same open file: the lock it takes is ours.
    const int waiting = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (waiting < 0) return LockOutcome::failed;
    auto wait = std::make_shared<LockWait>();
    std::thread([wait, waiting] {
        while (::flock(waiting, LOCK_EX) != 0 && errno == EINTR) {
        }
        std::lock_guard<std::mutex> guard(wait->mutex);
        // Left behind: the caller's descriptor is closed, so closing this one lets the lock go.
        if (wait->abandoned) {
            leftWaits.fetch_sub(1);
        } else {
            wait->locked = true;
            wait->done.notify_all();
        }
        ::close(waiting);
    }).detach();
    std::unique_lock<std::mutex> lock(wait->mutex);
    if (wait->done.wait_until(lock, deadline, [&] { return wait->locked; })) return LockOutcome::locked;
    wait->abandoned = true;
    leftWaits.fetch_add(1);
    return LockOutcome::busy;
}

// The exclusive lock every writer of the file takes. It sits in its own file because the
// property list itself is replaced by rename, and a lock on a replaced inode guards nothing.
// A link at its path is refused rather than followed, and another process's lock is waited
// for a bounded time only.
FileDescriptor lockFile(const fs::path& file, std::string& problem, bool& isBusy) {
    fs::path lockPath = file;
    lockPath += ".lock";
    FileDescriptor fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) {
        problem = errno == ELOOP ? "its lock file " + lockPath.string() + " is a symbolic link"
                                 : "its lock file " + lockPath.string() + " cannot be opened";
        return {};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        problem = "its lock file " + lockPath.string() + " is not a plain file";
        return {};
    }
    const LockOutcome outcome = waitForLock(fd.get(), std::chrono::milliseconds(kLockWaitMilliseconds));
    if (outcome == LockOutcome::locked) return fd;
    isBusy = outcome == LockOutcome::busy;
    if (!isBusy) {
        problem = "its lock file " + lockPath.string() + " cannot be locked";
        return {};
    }
    problem = "another process has held its lock for over " + std::to_string(kLockWaitMilliseconds) + " ms";
    return {};
}

// Creates the missing folders of the path, each 0700 whatever the umask: the settings are
// this user's alone. Folders that exist are left as they are.
bool makeFolders(const fs::path& folder) {
    fs::path built;
    for (const fs::path& part : folder) {
        built /= part;
        struct stat st {};
        if (::stat(built.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return false;
            continue;
        }
        if (errno != ENOENT) return false;
        if (::mkdir(built.c_str(), 0700) != 0) {
            if (errno != EEXIST) return false;
            continue;  // made by another process meanwhile
        }
        ::chmod(built.c_str(), 0700);
    }
    return true;
}

std::string temporaryPrefix(const fs::path& file) {
    std::string prefix = ".";
    prefix += file.filename().string();
    prefix += '.';
    return prefix;
}
constexpr std::size_t kTemporarySuffixLength = 6;  // mkstemp's XXXXXX

// Under the lock no other writer has a temporary file open, so any left is from a writer that
// was killed mid-write.
void removeAbandonedTemporaries(const fs::path& file) {
    DIR* folder = ::opendir(file.parent_path().c_str());
    if (!folder) return;
    const std::string prefix = temporaryPrefix(file);
    while (const dirent* entry = ::readdir(folder)) {
        std::string_view name = entry->d_name;
        if (name.size() == prefix.size() + kTemporarySuffixLength && name.starts_with(prefix)) {
            ::unlinkat(::dirfd(folder), entry->d_name, 0);
        }
    }
    ::closedir(folder);
}

// The unsigned integers of `after`, a tree made from `before` by giving some keys new values.
// Containers kept as they were keep their entries; at the top and one level into a changed
// key, an integer that stands where it stood with the same bits stays unsigned.
UnsignedIntegers carriedUnsigned(const UnsignedIntegers& marks, const Dictionary& before, const Value& after,
                                 const std::vector<std::string_view>& changedKeys) {
    if (marks.empty()) return {};
    UnsignedIntegers carried = marks;
    const Dictionary& top = *after.asDictionary();
    auto sameInteger = [](const Value& a, const Value& b) { return a.asInteger() && a.asInteger() == b.asInteger(); };
    for (const auto& [key, value] : before) {
        if (!marks.contains(before, key)) continue;
        if (const Value* now = platform::find(top, key); now && sameInteger(value, *now)) carried.add(after, key);
    }
    for (std::string_view key : changedKeys) {
        const Value* old = platform::find(before, key);
        const Value* now = platform::find(top, key);
        if (!old || !now) continue;
        if (const Array* oldArray = old->asArray(); oldArray && now->asArray() && oldArray != now->asArray()) {
            const Array& newArray = *now->asArray();
            for (std::size_t i = 0; i < std::min(oldArray->size(), newArray.size()); ++i) {
                if (marks.contains(*oldArray, i) && sameInteger((*oldArray)[i], newArray[i])) carried.add(*now, i);
            }
        } else if (const Dictionary* oldDictionary = old->asDictionary();
                   oldDictionary && now->asDictionary() && oldDictionary != now->asDictionary()) {
            for (const auto& [inner, value] : *oldDictionary) {
                const Value* kept = platform::find(*now->asDictionary(), inner);
                if (kept && marks.contains(*oldDictionary, inner) && sameInteger(value, *kept))
                    carried.add(*now, inner);
            }
        }
    }
    return carried.within(after);
}

}  // namespace

struct PreferencesFile::Current {
    bool exists = false;
    std::shared_ptr<const Dictionary> values = emptyDictionary();
    FileFormat format = FileFormat::binary;
    mode_t mode = 0600;
    UnsignedIntegers unsignedIntegers;
};

// What the cache is set to: a file's content with what a rewrite of it needs.
struct PreferencesFile::Remembered {
    std::optional<Stamp> stamp;
    Content content;
    std::optional<FileFormat> format;
    UnsignedIntegers unsignedIntegers;
    std::string uncarried;
    // When the file was looked at (the coarse clock, sampled before the look), and its bytes.
    std::int64_t sampledNs = 0;
    std::string bytes;
};

namespace {

// A cache of no content: a missing file (readable), or one that could not be looked at.
template <class Remembered, class Stamp>
Remembered nothingReadAs(std::optional<Stamp> stamp, bool readable) {
    Remembered remembered;
    remembered.stamp = stamp;
    remembered.content = PreferencesFile::Content{emptyDictionary(), readable};
    return remembered;
}

}  // namespace

PreferencesFile::Remembered PreferencesFile::nothingRead(std::optional<Stamp> stamp, bool readable) {
    return nothingReadAs<Remembered>(stamp, readable);
}

PreferencesFile::PreferencesFile(std::filesystem::path path) : path_(std::move(path)) {
    cached_.values = emptyDictionary();
}

namespace {

template <class Stamp>
Stamp stampOf(const struct stat& st) {
    Stamp stamp;
    stamp.device = static_cast<std::uint64_t>(st.st_dev);
    stamp.inode = static_cast<std::uint64_t>(st.st_ino);
    stamp.size = static_cast<std::int64_t>(st.st_size);
    stamp.modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    stamp.changedNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    return stamp;
}

struct Loaded {
    std::string bytes;
    ParsedPropertyList parsed;
    std::shared_ptr<const Dictionary> values;  // null: the bytes do not parse to a dictionary
};

Loaded load(int fd, const struct stat& st) {
    Loaded loaded;
    if (!S_ISREG(st.st_mode) || !readAll(fd, static_cast<std::size_t>(st.st_size), loaded.bytes)) return loaded;
    loaded.parsed = parsePropertyListExactly(loaded.bytes);
    if (loaded.parsed.value) loaded.values = loaded.parsed.value->dictionaryRef();
    return loaded;
}

}  // namespace

void PreferencesFile::remember(Remembered remembered) {
    stamp_ = remembered.stamp;
    cached_ = std::move(remembered.content);
    cachedFormat_ = remembered.format;
    cachedUnsigned_ = std::move(remembered.unsignedIntegers);
    cachedUncarried_ = std::move(remembered.uncarried);
    // A missing file has no bytes to change within a tick; an existing one is trusted by its
    // stamp only once its change time lies before a look at it.
    trusted_ = !stamp_ || *stamp_ == Stamp{} || stamp_->changedNs < remembered.sampledNs;
    unconfirmedBytes_ = trusted_ ? std::string() : std::move(remembered.bytes);
}

bool PreferencesFile::confirms(int fd, const Stamp& stamp, std::int64_t sampledNs) {
    if (!stamp_ || *stamp_ != stamp) return false;
    if (trusted_) return true;
    std::string bytes;
    if (!readAll(fd, unconfirmedBytes_.size(), bytes) || bytes != unconfirmedBytes_) return false;
    if (stamp.changedNs < sampledNs) {
        trusted_ = true;
        unconfirmedBytes_ = std::string();
    }
    return true;
}

PreferencesFile::Content PreferencesFile::read() {
    const std::int64_t sampledNs = coarseNowNs();
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            if (stamp_ != Stamp{}) remember(nothingRead(Stamp{}, true));
            return cached_;
        }
        remember(nothingRead(std::nullopt, false));
        return cached_;
    }
    if (trusted_ && stamp_ && *stamp_ == stampOf<Stamp>(st)) return cached_;

    FileDescriptor fd = openForReading(path_, st);
    if (!fd) {
        bool missing = errno == ENOENT;
        remember(nothingRead(missing ? std::optional<Stamp>(Stamp{}) : std::nullopt, missing));
        return cached_;
    }
    // The stamp of the file actually opened: it may have been replaced since the stat.
    const Stamp stamp = stampOf<Stamp>(st);
    if (!S_ISREG(st.st_mode)) {
        remember(nothingRead(std::nullopt, false));
        return cached_;
    }
    if (cached_.readable && confirms(fd.get(), stamp, sampledNs)) return cached_;
    Loaded loaded = load(fd.get(), st);
    if (loaded.values) {
        remember(Remembered{stamp, Content{std::move(loaded.values), true}, loaded.parsed.format,
                            std::move(loaded.parsed.unsignedIntegers), std::move(loaded.parsed.uncarried), sampledNs,
                            std::move(loaded.bytes)});
    } else {
        remember(Remembered{
            stamp, Content{emptyDictionary(), false}, std::nullopt, {}, {}, sampledNs, std::move(loaded.bytes)});
    }
    return cached_;
}

WriteResult PreferencesFile::readCurrent(Current& current) {
    const std::int64_t sampledNs = coarseNowNs();
    struct stat st {};
    FileDescriptor fd = openForReading(path_, st);
    if (!fd) {
        if (errno != ENOENT) return WriteResult::failed;
        current = Current{};
        remember(nothingRead(Stamp{}, true));
        return WriteResult::written;
    }
    if (!S_ISREG(st.st_mode)) {
        remember(nothingRead(std::nullopt, false));
        return WriteResult::unreadable;
    }
    current.exists = true;
    current.mode = st.st_mode & 07777;
    const Stamp stamp = stampOf<Stamp>(st);
    // The file as this process last read or wrote it, its stamp (or, within the tick it was
    // written in, its bytes) confirming it: the tree in hand is its content, and a capture
    // after a capture parses nothing.
    if (cached_.readable && cachedFormat_ && confirms(fd.get(), stamp, sampledNs)) {
        current.values = cached_.values;
        current.format = *cachedFormat_;
        current.unsignedIntegers = cachedUnsigned_;
        problem_ = cachedUncarried_.empty() ? uncarriedIn(Value(current.values)) : cachedUncarried_;
        return problem_.empty() ? WriteResult::written : WriteResult::unrepresentable;
    }
    Loaded loaded = load(fd.get(), st);
    if (!loaded.values) {
        remember(Remembered{
            stamp, Content{emptyDictionary(), false}, std::nullopt, {}, {}, sampledNs, std::move(loaded.bytes)});
        return WriteResult::unreadable;
    }
    // libplist would write such values altered, changing what another process stored.
    problem_ = loaded.parsed.uncarried.empty() ? uncarriedIn(Value(loaded.values)) : loaded.parsed.uncarried;
    current.values = loaded.values;
    current.format = loaded.parsed.format;
    current.unsignedIntegers = loaded.parsed.unsignedIntegers;
    remember(Remembered{stamp, Content{std::move(loaded.values), true}, loaded.parsed.format,
                        std::move(loaded.parsed.unsignedIntegers), std::move(loaded.parsed.uncarried), sampledNs,
                        std::move(loaded.bytes)});
    return problem_.empty() ? WriteResult::written : WriteResult::unrepresentable;
}

WriteResult PreferencesFile::replace(const Current& current, std::shared_ptr<const Dictionary> values,
                                     UnsignedIntegers unsignedIntegers) {
    std::string bytes = serializePropertyList(Value(values), current.format, &unsignedIntegers);
    if (bytes.empty()) return WriteResult::failed;

    const fs::path folder = path_.parent_path();
    std::string temporary = (folder / temporaryPrefix(path_)).string() + std::string(kTemporarySuffixLength, 'X');
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) return WriteResult::failed;
    auto abandon = [&] {
        ::unlink(temporary.c_str());
        return WriteResult::failed;
    };
    if (::fchmod(fd.get(), current.mode) != 0 || !writeAll(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
        return abandon();
    }
    if (::rename(temporary.c_str(), path_.c_str()) != 0) return abandon();
    // The stamp after the rename, which may move the change time; taken on the descriptor, so
    // that it is this file's even if another has replaced it since.
    const std::int64_t sampledNs = coarseNowNs();
    struct stat st {};
    const bool stamped = ::fstat(fd.get(), &st) == 0;
    if (!fd.close() || !stamped) {
        remember(nothingRead(std::nullopt, true));
        return WriteResult::failed;
    }
    // The rename itself is durable only once the folder is.
    if (FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());

    remember(Remembered{stampOf<Stamp>(st),
                        Content{std::move(values), true},
                        current.format,
                        std::move(unsignedIntegers),
                        {},
                        sampledNs,
                        std::move(bytes)});
    return WriteResult::written;
}

WriteResult PreferencesFile::lockedWrite(const std::function<WriteResult(Current&)>& write) {
    problem_.clear();
    // Called from inside modify's change, the lock below would wait on itself.
    if (insideChange_) return WriteResult::failed;
    if (!makeFolders(path_.parent_path())) return WriteResult::failed;
    bool isBusy = false;
    FileDescriptor lock = lockFile(path_, problem_, isBusy);
    if (!lock) return isBusy ? WriteResult::busy : WriteResult::failed;

    Current current;
    if (auto result = readCurrent(current); result != WriteResult::written) return result;
    removeAbandonedTemporaries(path_);
    return write(current);
}

WriteResult PreferencesFile::merge(const KeyChanges& changes, const KeyChanges* basis,
                                   std::vector<std::string>* superseded) {
    return lockedWrite([&](Current& current) {
        Dictionary updated = *current.values;
        std::vector<std::string_view> changedKeys;
        for (const auto& [key, change] : changes) {
            auto it = updated.find(key);
            if (basis) {
                // Another process wrote the key after this change was made: its write is the later.
                if (auto seen = basis->find(key); seen != basis->end()) {
                    const bool same = it == updated.end() ? !seen->second : seen->second && *seen->second == it->second;
                    if (!same) {
                        if (superseded) superseded->push_back(key);
                        continue;
                    }
                }
            }
            if (!change) {
                if (it != updated.end()) {
                    updated.erase(it);
                    changedKeys.push_back(key);
                }
            } else if (it == updated.end()) {
                updated.emplace(key, *change);
                changedKeys.push_back(key);
            } else if (!(it->second == *change)) {
                it->second = *change;
                changedKeys.push_back(key);
            }
        }
        if (changedKeys.empty()) return WriteResult::written;
        Value after(std::make_shared<const Dictionary>(std::move(updated)));
        UnsignedIntegers carried = carriedUnsigned(current.unsignedIntegers, *current.values, after, changedKeys);
        return replace(current, after.dictionaryRef(), std::move(carried));
    });
}

WriteResult PreferencesFile::modify(std::string_view key, const platform::ValueChange& change,
                                    platform::ModifyResult* outcome) {
    platform::ModifyResult modifyResult = platform::ModifyResult::failed;
    WriteResult result = lockedWrite([&](Current& current) {
        const Value* existing = platform::find(*current.values, key);
        std::optional<Value> next;
        {
            insideChange_ = true;
            struct Reset {
                bool& flag;
                ~Reset() { flag = false; }
            } reset{insideChange_};
            next = change ? change(existing) : std::nullopt;
        }
        if (!next) {
            modifyResult = platform::ModifyResult::unchanged;
            return WriteResult::written;
        }
        if (existing && *existing == *next) {
            modifyResult = platform::ModifyResult::written;
            return WriteResult::written;
        }
        Dictionary updated = *current.values;
        updated.insert_or_assign(std::string(key), std::move(*next));
        Value after(std::make_shared<const Dictionary>(std::move(updated)));
        UnsignedIntegers carried = carriedUnsigned(current.unsignedIntegers, *current.values, after, {key});
        WriteResult written = replace(current, after.dictionaryRef(), std::move(carried));
        if (written == WriteResult::written) modifyResult = platform::ModifyResult::written;
        return written;
    });
    if (outcome) *outcome = result == WriteResult::written ? modifyResult : platform::ModifyResult::failed;
    return result;
}

}  // namespace sim

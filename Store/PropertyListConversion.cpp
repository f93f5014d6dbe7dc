#include "Store/PropertyListConversion.h"

#include <plist/plist.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "Store/Utf8Text.h"

namespace store {

using platform::Array;
using platform::Data;
using platform::Date;
using platform::Dictionary;
using platform::Text;
using platform::Value;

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

// The entries of one dictionary as a file gives them, sorted once at the end: a dictionary is a
// sorted vector, so placing each key as it comes would move the later entries for every key out
// of order, and a hostile file of keys in reverse order would take quadratic time.
class DictionaryBuilder {
public:
    void reserve(std::size_t count) { items_.reserve(count); }
    void add(Text key, Value value, bool isUnsigned) {
        items_.push_back(Item{std::move(key), std::move(value), isUnsigned});
    }

    // Of a key held twice the first stays, and the reading names it: a rewrite would drop the other.
    Value build(Reading& reading) && {
        const auto keyLess = [](const Item& a, const Item& b) { return a.key < b.key; };
        // Writers usually sort their keys.
        if (!std::is_sorted(items_.begin(), items_.end(), keyLess))
            std::stable_sort(items_.begin(), items_.end(), keyLess);
        Dictionary::Entries entries;
        entries.reserve(items_.size());
        std::vector<std::string> unsignedKeys;
        for (Item& item : items_) {
            if (!entries.empty() && entries.back().first == item.key) {
                if (reading.uncarried.empty()) reading.uncarried = "the key " + item.key + " twice in a dictionary";
                continue;
            }
            if (item.isUnsigned) unsignedKeys.emplace_back(item.key);
            entries.emplace_back(std::move(item.key), std::move(item.value));
        }
        items_.clear();
        Value result(Dictionary(std::move(entries)));
        for (std::string& key : unsignedKeys) reading.unsignedIntegers.add(result, std::move(key));
        return result;
    }

private:
    struct Item {
        Text key;
        Value value;
        bool isUnsigned;
    };
    std::vector<Item> items_;
};

std::optional<Value> fromNode(plist_t node, int depth, Reading& reading, bool* isUnsigned = nullptr);

std::optional<Value> dictionaryFromNode(plist_t node, int depth, Reading& reading) {
    DictionaryBuilder builder;
    builder.reserve(plist_dict_get_size(node));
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
            builder.add(Text(std::string_view(key)), std::move(*value), isUnsigned);
        } else {
            complete = false;
        }
        std::free(key);
        if (!complete) break;
    }
    std::free(iterator);
    if (!complete) return std::nullopt;
    return std::move(builder).build(reading);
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

// What libplist carries through unchanged, and what it may take of the rest.
bool isPlainUtf8(std::string_view text) { return isCarriableText(text); }
std::string plainUtf8(std::string_view text) { return carriableText(text); }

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

}  // namespace

std::string uncarriedValueIn(const Value& value) {
    std::vector<std::string> place;
    return uncarriedIn(value, place);
}

namespace {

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

// A direct reader of binary property lists into values, for the objects settings files are made
// of; libplist's tree and its conversion cost twice the allocations. It reads what libplist
// reads, as the conversion above would give it, and declines anything it does not know to read
// the same (dates, sets, UIDs, text it would have to mend), leaving that to libplist. Runs after
// BinaryScan has found the file well-formed and shallow, so its recursion is bounded.
class BinaryReader {
public:
    explicit BinaryReader(std::string_view bytes)
        : data_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()) {
        constexpr std::size_t kTrailerSize = 32;
        if (size_ < 8 + kTrailerSize) return;
        const unsigned char* trailer = data_ + size_ - kTrailerSize;
        offsetSize_ = trailer[6];
        refSize_ = trailer[7];
        objects_ = bigEndian(trailer + 8, 8);
        top_ = bigEndian(trailer + 24 - 8, 8);
        table_ = bigEndian(trailer + 24, 8);
        // As strict as libplist: the offset table lies whole between the header and the
        // trailer, or the file is not one the platform reads and must not be read here either.
        const std::uint64_t tableEnd = size_ - kTrailerSize;
        isValid_ = offsetSize_ > 0 && offsetSize_ <= 8 && refSize_ > 0 && refSize_ <= 8 && table_ >= 8 &&
                   table_ < tableEnd && objects_ <= (tableEnd - table_) / offsetSize_ && top_ < objects_;
    }

    // The value, or nothing when the reader declines.
    std::optional<Value> read(Reading& reading) {
        if (!isValid_) return std::nullopt;
        return object(top_, 0, reading, nullptr);
    }

private:
    static std::uint64_t bigEndian(const unsigned char* at, unsigned width) {
        std::uint64_t value = 0;
        for (unsigned i = 0; i < width; ++i) value = (value << 8) | at[i];
        return value;
    }

    std::optional<std::uint64_t> offsetOf(std::uint64_t ref) const {
        if (ref >= objects_) return std::nullopt;
        const std::uint64_t offset = bigEndian(data_ + table_ + ref * offsetSize_, offsetSize_);
        if (offset >= table_) return std::nullopt;
        return offset;
    }

    // The count in a marker's low nibble, or in the integer object after it; `start` becomes
    // where the content begins.
    std::optional<std::uint64_t> countAt(std::uint64_t offset, std::uint64_t& start) const {
        const unsigned nibble = data_[offset] & 0x0Fu;
        start = offset + 1;
        if (nibble != 0x0F) return nibble;
        if (start >= table_ || (data_[start] & 0xF0u) != 0x10u || (data_[start] & 0x0Fu) > 3) return std::nullopt;
        const unsigned width = 1u << (data_[start] & 0x0Fu);
        if (width > table_ - start - 1) return std::nullopt;
        const std::uint64_t count = bigEndian(data_ + start + 1, width);
        start += 1 + width;
        return count;
    }

    // Whether `count` items of `unit` bytes fit between `start` and the offset table.
    bool fits(std::uint64_t start, std::uint64_t count, std::uint64_t unit) const {
        return start <= table_ && count <= (table_ - start) / unit;
    }

    std::optional<Value> object(std::uint64_t ref, int depth, Reading& reading, bool* isUnsigned) {
        if (depth > kMaxNesting) return std::nullopt;
        const auto offset = offsetOf(ref);
        if (!offset) return std::nullopt;
        const unsigned marker = data_[*offset];
        const unsigned type = marker & 0xF0u;
        switch (type) {
            case 0x00:
                if (marker == 0x08 || marker == 0x09) return Value(marker == 0x09);
                return std::nullopt;
            case 0x10: {
                const unsigned width = 1u << (marker & 0x0Fu);
                if ((marker & 0x0Fu) > 4 || !fits(*offset + 1, 1, width)) return std::nullopt;
                if (width == 16) {
                    // libplist reads the low eight bytes, unsigned; beyond them a rewrite would
                    // alter the number.
                    if (bigEndian(data_ + *offset + 1, 8) != 0 && reading.uncarried.empty()) {
                        reading.uncarried = "an integer beyond 64 bits";
                    }
                    const std::uint64_t number = bigEndian(data_ + *offset + 9, 8);
                    if (isUnsigned && number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                        *isUnsigned = true;
                    }
                    return Value(static_cast<std::int64_t>(number));
                }
                return Value(static_cast<std::int64_t>(bigEndian(data_ + *offset + 1, width)));
            }
            case 0x20: {
                if (marker == 0x22 && fits(*offset + 1, 1, 4)) {
                    return Value(static_cast<double>(
                        std::bit_cast<float>(static_cast<std::uint32_t>(bigEndian(data_ + *offset + 1, 4)))));
                }
                if (marker == 0x23 && fits(*offset + 1, 1, 8)) {
                    return Value(std::bit_cast<double>(bigEndian(data_ + *offset + 1, 8)));
                }
                return std::nullopt;
            }
            case 0x40: {
                std::uint64_t start = 0;
                const auto count = countAt(*offset, start);
                if (!count || !fits(start, *count, 1)) return std::nullopt;
                return Value(Data(data_ + start, data_ + start + *count));
            }
            case 0x50: {
                auto text = asciiAt(*offset);
                if (!text) return std::nullopt;
                return Value(std::string(*text));
            }
            case 0x60: {
                auto text = utf16At(*offset);
                if (!text) return std::nullopt;
                return Value(std::move(*text));
            }
            case 0xA0:
                return array(*offset, depth, reading);
            case 0xD0:
                return dictionary(*offset, depth, reading);
            default:
                return std::nullopt;  // dates, sets, UIDs and the rest: libplist's to read
        }
    }

    // ASCII text as libplist hands it out; other bytes and NUL are declined.
    std::optional<std::string_view> asciiAt(std::uint64_t offset) const {
        std::uint64_t start = 0;
        const auto count = countAt(offset, start);
        if (!count || !fits(start, *count, 1)) return std::nullopt;
        const std::string_view text(reinterpret_cast<const char*>(data_ + start), *count);
        for (char c : text) {
            if (c <= 0 || static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
        }
        return text;
    }

    // UTF-16 text as UTF-8; a lone surrogate or a NUL is declined, and so is empty UTF-16 text,
    // which libplist refuses: what this reader takes, the platform's reader must take too.
    std::optional<std::string> utf16At(std::uint64_t offset) const {
        std::uint64_t start = 0;
        const auto count = countAt(offset, start);
        if (!count || *count == 0 || !fits(start, *count, 2)) return std::nullopt;
        std::string out;
        out.reserve(*count * 3);
        for (std::uint64_t i = 0; i < *count; ++i) {
            std::uint32_t unit = static_cast<std::uint32_t>(bigEndian(data_ + start + 2 * i, 2));
            if (unit == 0) return std::nullopt;
            if (unit >= 0xD800 && unit <= 0xDFFF) {
                if (unit > 0xDBFF || i + 1 == *count) return std::nullopt;
                const auto low = static_cast<std::uint32_t>(bigEndian(data_ + start + 2 * (i + 1), 2));
                if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
            if (unit < 0x80) {
                out.push_back(static_cast<char>(unit));
            } else if (unit < 0x800) {
                out.push_back(static_cast<char>(0xC0 | (unit >> 6)));
                out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
            } else if (unit < 0x10000) {
                out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
                out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
            } else {
                out.push_back(static_cast<char>(0xF0 | (unit >> 18)));
                out.push_back(static_cast<char>(0x80 | ((unit >> 12) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
            }
        }
        return out;
    }

    std::optional<Value> array(std::uint64_t offset, int depth, Reading& reading) {
        std::uint64_t refs = 0;
        const auto count = countAt(offset, refs);
        if (!count || !fits(refs, *count, refSize_)) return std::nullopt;
        Array items;
        items.reserve(static_cast<std::size_t>(*count));
        std::vector<std::size_t> unsignedIndices;
        for (std::uint64_t i = 0; i < *count; ++i) {
            bool isUnsigned = false;
            auto item = object(bigEndian(data_ + refs + i * refSize_, refSize_), depth + 1, reading, &isUnsigned);
            if (!item) return std::nullopt;
            if (isUnsigned) unsignedIndices.push_back(items.size());
            items.push_back(std::move(*item));
        }
        Value result(std::move(items));
        for (std::size_t index : unsignedIndices) reading.unsignedIntegers.add(result, index);
        return result;
    }

    std::optional<Value> dictionary(std::uint64_t offset, int depth, Reading& reading) {
        std::uint64_t refs = 0;
        const auto count = countAt(offset, refs);
        if (!count || *count > std::numeric_limits<std::uint64_t>::max() / 2 || !fits(refs, *count * 2, refSize_)) {
            return std::nullopt;
        }
        DictionaryBuilder builder;
        builder.reserve(static_cast<std::size_t>(*count));
        for (std::uint64_t i = 0; i < *count; ++i) {
            const auto keyOffset = offsetOf(bigEndian(data_ + refs + i * refSize_, refSize_));
            if (!keyOffset) return std::nullopt;
            std::string key;
            if ((data_[*keyOffset] & 0xF0u) == 0x50u) {
                auto text = asciiAt(*keyOffset);
                if (!text) return std::nullopt;
                key = *text;
            } else if ((data_[*keyOffset] & 0xF0u) == 0x60u) {
                auto text = utf16At(*keyOffset);
                if (!text) return std::nullopt;
                key = std::move(*text);
            } else {
                return std::nullopt;
            }
            bool isUnsigned = false;
            auto value =
                object(bigEndian(data_ + refs + (*count + i) * refSize_, refSize_), depth + 1, reading, &isUnsigned);
            if (!value) return std::nullopt;
            builder.add(Text(std::move(key)), std::move(*value), isUnsigned);
        }
        return std::move(builder).build(reading);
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

namespace {
ParsedPropertyList parse(std::string_view bytes, bool direct);
}  // namespace

ParsedPropertyList parsePropertyListExactly(std::string_view bytes) { return parse(bytes, true); }

ParsedPropertyList parsePropertyListThroughLibplist(std::string_view bytes) { return parse(bytes, false); }

namespace {

ParsedPropertyList parse(std::string_view bytes, bool direct) {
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
    if (isBinary && direct) {
        Reading reading;
        if (auto value = BinaryReader(bytes).read(reading)) {
            parsed.value = std::move(value);
            parsed.format = FileFormat::binary;
            parsed.unsignedIntegers = std::move(reading.unsignedIntegers);
            parsed.uncarried = std::move(reading.uncarried);
            return parsed;
        }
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

}  // namespace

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

}  // namespace store

#include "Store/LibplistTree.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "Store/Utf8Text.h"

namespace store::detail {

using platform::Array;
using platform::Data;
using platform::Date;
using platform::Dictionary;
using platform::Text;
using platform::Value;

namespace {

std::optional<Value> fromNode(plist_t node, int depth, Reading& reading);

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
        auto value = fromNode(item, depth + 1, reading);
        if (value && key) {
            builder.add(Text(std::string_view(key)), std::move(*value));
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
    array.reserve(plist_array_get_size(node));
    plist_array_iter iterator = nullptr;
    plist_array_new_iter(node, &iterator);
    if (!iterator) return std::nullopt;
    bool complete = true;
    for (;;) {
        plist_t item = nullptr;
        plist_array_next_item(node, iterator, &item);
        if (!item) break;
        auto value = fromNode(item, depth + 1, reading);
        if (!value) {
            complete = false;
            break;
        }
        array.push_back(std::move(*value));
    }
    std::free(iterator);
    if (!complete) return std::nullopt;
    return Value(std::move(array));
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

std::optional<Value> fromNode(plist_t node, int depth, Reading& reading) {
    if (depth > kMaxNesting) return std::nullopt;
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return Value(b != 0);
        }
        case PLIST_UINT: {
            // libplist 2.2 keeps every integer as 64 bits: a signed one comes back by cast, one of
            // 2^63 and above that it read unsigned stays unsigned.
            std::uint64_t u = 0;
            plist_get_uint_val(node, &u);
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
                isUnsignedIntegerNode(node)) {
                return Value(u);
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

}  // namespace

std::optional<Value> valueFromNode(plist_t node, Reading& reading) { return fromNode(node, 0, reading); }

std::string plainUtf8(std::string_view text) { return carriableText(text); }

namespace {

bool isPlainUtf8(std::string_view text) { return isCarriableText(text); }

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

std::string firstUncarriedIn(const Value& value) {
    std::vector<std::string> place;
    return uncarriedIn(value, place);
}

namespace {

// The node libplist reads from a binary property list of one object: `object` (its marker and
// body) at offset 8, then a one-entry offset table and the trailer. Null when libplist refuses.
template <std::size_t ObjectSize>
plist_t oneObjectNode(const std::array<char, ObjectSize>& object) {
    std::array<char, 8 + ObjectSize + 1 + 32> bytes{};
    std::memcpy(bytes.data(), "bplist00", 8);
    std::memcpy(bytes.data() + 8, object.data(), ObjectSize);
    const std::size_t table = 8 + ObjectSize;
    bytes[table] = 8;  // the offset table: the object at 8
    char* trailer = bytes.data() + table + 1;
    trailer[6] = 1;                          // offset size
    trailer[7] = 1;                          // reference size
    trailer[15] = 1;                         // one object; the top object is the first
    trailer[31] = static_cast<char>(table);  // where the offset table starts
    plist_t node = nullptr;
    plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &node);
    return node;
}

plist_t dateNode(double seconds) {
    std::array<char, 9> object{'\x33'};
    const auto bits = std::bit_cast<std::uint64_t>(seconds);
    for (int i = 0; i < 8; ++i) object[1 + i] = static_cast<char>((bits >> (56 - 8 * i)) & 0xFFu);
    if (plist_t node = oneObjectNode(object)) return node;
    return plist_new_date(static_cast<std::int32_t>(seconds), 0);
}

}  // namespace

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

namespace {

// An integer node of 2^63 or above that libplist writes unsigned: it makes such nodes only from
// a sixteen-byte integer object, so it is read from a one-object binary property list.
plist_t unsignedNode(std::uint64_t number) {
    // A sixteen-byte integer: the high eight bytes zero, the low eight the number.
    std::array<char, 17> object{'\x14'};
    for (int i = 0; i < 8; ++i) object[9 + i] = static_cast<char>((number >> (56 - 8 * i)) & 0xFFu);
    if (plist_t node = oneObjectNode(object)) return node;
    return plist_new_uint(number);
}

plist_t toNode(const Value& value) {
    switch (value.type()) {
        case Value::Type::dictionary: {
            plist_t node = plist_new_dict();
            const Dictionary& dictionary = *value.asDictionary();
            for (const auto& [key, element] : dictionary) {
                plist_dict_set_item(node, plainUtf8(key).c_str(), toNode(element));
            }
            return node;
        }
        case Value::Type::array: {
            plist_t node = plist_new_array();
            const Array& array = *value.asArray();
            for (std::size_t i = 0; i < array.size(); ++i) {
                plist_array_append_item(node, toNode(array[i]));
            }
            return node;
        }
        case Value::Type::string:
            return plist_new_string(plainUtf8(*value.asString()).c_str());
        case Value::Type::boolean:
            return plist_new_bool(*value.asBoolean() ? 1 : 0);
        case Value::Type::integer: {
            const auto number = static_cast<std::uint64_t>(*value.asInteger());
            return value.isLargeUnsigned() ? unsignedNode(number) : plist_new_uint(number);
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

}  // namespace

plist_t nodeFromValue(const Value& value) { return toNode(value); }

}  // namespace store::detail

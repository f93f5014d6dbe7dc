#include "Store/BinaryPropertyListReader.h"

#include <bit>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace store::detail {

using platform::Array;
using platform::Data;
using platform::Text;
using platform::Value;

namespace {

// The trailer, the offset table and the counts, as strict as libplist: the offset table lies
// whole between the header and the trailer, every object before the table, and a count's
// integer before it too; what breaks this is a file the platform's readers refuse.
class ObjectTable {
public:
    explicit ObjectTable(std::string_view bytes)
        : data_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()) {
        constexpr std::size_t kTrailerSize = 32;
        if (size_ < 8 + kTrailerSize) return;
        const unsigned char* trailer = data_ + size_ - kTrailerSize;
        offsetSize_ = trailer[6];
        refSize_ = trailer[7];
        objects_ = bigEndian(trailer + 8, 8);
        top_ = bigEndian(trailer + 16, 8);
        table_ = bigEndian(trailer + 24, 8);
        const std::uint64_t tableEnd = size_ - kTrailerSize;
        isValid_ = offsetSize_ > 0 && offsetSize_ <= 8 && refSize_ > 0 && refSize_ <= 8 && table_ >= 8 &&
                   table_ < tableEnd && objects_ <= (tableEnd - table_) / offsetSize_ && top_ < objects_;
    }

    bool isValid() const { return isValid_; }
    std::uint64_t objects() const { return objects_; }
    std::uint64_t top() const { return top_; }
    unsigned marker(std::uint64_t offset) const { return data_[offset]; }
    const unsigned char* at(std::uint64_t offset) const { return data_ + offset; }

    static std::uint64_t bigEndian(const unsigned char* at, unsigned width) {
        std::uint64_t value = 0;
        for (unsigned i = 0; i < width; ++i) value = (value << 8) | at[i];
        return value;
    }

    std::optional<std::uint64_t> offsetOf(std::uint64_t ref) const {
        if (ref >= objects_) return std::nullopt;
        const std::uint64_t offset = bigEndian(data_ + table_ + ref * offsetSize_, offsetSize_);
        if (offset < 8 || offset >= table_) return std::nullopt;
        return offset;
    }

    // The count in a marker's low nibble, or in the integer object after it (a sixteen-byte one
    // counts by its low eight bytes, as libplist reads it); `start` becomes where the content
    // begins.
    std::optional<std::uint64_t> countAt(std::uint64_t offset, std::uint64_t& start) const {
        const unsigned nibble = data_[offset] & 0x0Fu;
        start = offset + 1;
        if (nibble != 0x0F) return nibble;
        if (start >= table_ || (data_[start] & 0xF0u) != 0x10u || (data_[start] & 0x0Fu) > 4) return std::nullopt;
        const unsigned width = 1u << (data_[start] & 0x0Fu);
        if (width > table_ - start - 1) return std::nullopt;
        const unsigned skipped = width > 8 ? width - 8 : 0;
        const std::uint64_t count = bigEndian(data_ + start + 1 + skipped, width - skipped);
        start += 1 + width;
        return count;
    }

    // Whether `count` items of `unit` bytes fit between `start` and the offset table.
    bool fits(std::uint64_t start, std::uint64_t count, std::uint64_t unit) const {
        return start <= table_ && count <= (table_ - start) / unit;
    }

    unsigned refSize() const { return refSize_; }
    std::uint64_t reference(std::uint64_t refs, std::uint64_t index) const {
        return bigEndian(data_ + refs + index * refSize_, refSize_);
    }

private:
    const unsigned char* data_;
    std::size_t size_;
    bool isValid_ = false;
    unsigned offsetSize_ = 0;
    unsigned refSize_ = 0;
    std::uint64_t objects_ = 0;
    std::uint64_t top_ = 0;
    std::uint64_t table_ = 0;
};

constexpr unsigned kIntegerMarker = 0x10;
constexpr unsigned kAsciiMarker = 0x50;
constexpr unsigned kUtf16Marker = 0x60;
constexpr unsigned kArrayMarker = 0xA0;
constexpr unsigned kSetMarker = 0xC0;
constexpr unsigned kDictionaryMarker = 0xD0;

bool isContainer(unsigned type) { return type == kArrayMarker || type == kSetMarker || type == kDictionaryMarker; }

// Whether an ASCII or UTF-16 string object holds a NUL character.
bool isTextWithNul(const ObjectTable& table, std::uint64_t offset) {
    const unsigned type = table.marker(offset) & 0xF0u;
    if (type != kAsciiMarker && type != kUtf16Marker) return false;
    std::uint64_t text = 0;
    auto length = table.countAt(offset, text);
    const std::uint64_t unit = type == kAsciiMarker ? 1 : 2;
    if (!length || !table.fits(text, *length, unit)) return false;
    for (std::uint64_t c = 0; c < *length; ++c) {
        const unsigned char* at = table.at(text + c * unit);
        if (at[0] == 0 && (unit == 1 || at[1] == 0)) return true;
    }
    return false;
}

// What a leaf holds that no reading carries as the platform has it; empty when nothing.
std::string uncarriedLeaf(const ObjectTable& table, std::uint64_t offset) {
    const unsigned marker = table.marker(offset);
    if (marker == (kIntegerMarker | 4) && table.fits(offset + 1, 1, 16) &&
        ObjectTable::bigEndian(table.at(offset + 1), 8) != 0) {
        return "an integer beyond 64 bits";
    }
    if ((marker & 0xF0u) == kAsciiMarker) {
        std::uint64_t text = 0;
        auto length = table.countAt(offset, text);
        if (!length || !table.fits(text, *length, 1)) return {};
        for (std::uint64_t c = 0; c < *length; ++c) {
            if (*table.at(text + c) >= 0x80) return "text marked ASCII that holds bytes above 127";
        }
    }
    return {};
}

}  // namespace

BinaryScan scanBinaryPropertyList(std::string_view bytes) {
    BinaryScan scan;
    const ObjectTable table(bytes);
    if (!table.isValid()) return scan;
    const std::uint64_t objects = table.objects();
    constexpr std::uint16_t kUnseen = 0xFFFF;
    constexpr std::uint16_t kOnPath = 0xFFFE;
    // Per object: unseen, on the path being walked, or the containers at and below it; and the
    // nodes its tree has once expanded. Walked without recursion, each object looked at once,
    // so the walk is linear in the file.
    std::vector<std::uint16_t> height(static_cast<std::size_t>(objects), kUnseen);
    std::vector<std::uint64_t> nodes(static_cast<std::size_t>(objects), 1);
    std::uint64_t references = 0;
    struct Frame {
        std::uint64_t object;
        std::uint64_t refs;   // where its references start
        std::uint64_t count;  // how many
        std::uint64_t keys;   // a dictionary's keys come first
        std::uint64_t next = 0;
        std::uint16_t below = 0;
        std::uint64_t nodes = 1;
    };
    auto saturated = [](std::uint64_t a, std::uint64_t b) {
        return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
    };
    std::vector<Frame> path;
    auto enter = [&](std::uint64_t object) -> bool {
        auto offset = table.offsetOf(object);
        if (!offset) return false;
        const unsigned type = table.marker(*offset) & 0xF0u;
        if (!isContainer(type)) {
            height[object] = 0;
            if (scan.uncarried.empty()) scan.uncarried = uncarriedLeaf(table, *offset);
            return true;
        }
        std::uint64_t refs = 0;
        auto count = table.countAt(*offset, refs);
        if (!count) return false;
        if (type == kDictionaryMarker && *count > std::numeric_limits<std::uint64_t>::max() / 2) return false;
        const std::uint64_t total = type == kDictionaryMarker ? *count * 2 : *count;
        if (!table.fits(refs, total, table.refSize())) return false;
        if (path.size() > static_cast<std::size_t>(kMaxNesting)) return false;
        references += total;
        height[object] = kOnPath;
        path.push_back(Frame{object, refs, total, type == kDictionaryMarker ? *count : 0});
        return true;
    };
    if (!enter(table.top())) return scan;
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
        const bool isKey = frame.next < frame.keys;
        const std::uint64_t child = table.reference(frame.refs, frame.next);
        ++frame.next;
        if (child >= objects) return scan;
        // libplist 2.2 asserts, and so ends the process, when it hands out a key with a NUL.
        if (isKey) {
            if (auto keyOffset = table.offsetOf(child); keyOffset && isTextWithNul(table, *keyOffset)) return scan;
        }
        const std::uint16_t known = height[child];
        if (known == kOnPath) return scan;  // a container inside itself
        if (known == kUnseen) {
            if (!enter(child)) return scan;
            if (height[child] == 0) frame.nodes = saturated(frame.nodes, 1);
            continue;
        }
        // Seen before, from elsewhere: its height, from the depth it stands at here.
        if (path.size() + known > static_cast<std::size_t>(kMaxNesting) + 1) return scan;
        frame.below = std::max(frame.below, known);
        frame.nodes = saturated(frame.nodes, nodes[child]);
    }
    scan.isSafe = nodes[table.top()] <= 2 * references + 1024;
    return scan;
}

namespace {

// A direct reader of binary property lists into values, for the objects settings files are made
// of; libplist's tree and its conversion cost twice the allocations. It reads what libplist
// reads, as the conversion of its tree would give it, and declines anything it does not know to
// read the same, leaving that to libplist.
class Reader {
public:
    explicit Reader(std::string_view bytes) : table_(bytes) {}

    std::optional<Value> read(Reading& reading) {
        if (!table_.isValid()) return std::nullopt;
        return object(table_.top(), 0, reading);
    }

private:
    std::optional<Value> object(std::uint64_t ref, int depth, Reading& reading) {
        if (depth > kMaxNesting) return std::nullopt;
        const auto offset = table_.offsetOf(ref);
        if (!offset) return std::nullopt;
        const unsigned marker = table_.marker(*offset);
        switch (marker & 0xF0u) {
            case 0x00:
                if (marker == 0x08 || marker == 0x09) return Value(marker == 0x09);
                return std::nullopt;
            case kIntegerMarker: {
                const unsigned width = 1u << (marker & 0x0Fu);
                if ((marker & 0x0Fu) > 4 || !table_.fits(*offset + 1, 1, width)) return std::nullopt;
                // Sixteen bytes hold an unsigned number; libplist reads the low eight (the scan
                // refuses a rewrite when the high ones hold anything).
                if (width == 16) return Value(ObjectTable::bigEndian(table_.at(*offset + 9), 8));
                return Value(static_cast<std::int64_t>(ObjectTable::bigEndian(table_.at(*offset + 1), width)));
            }
            case 0x20: {
                if (marker == 0x22 && table_.fits(*offset + 1, 1, 4)) {
                    return Value(static_cast<double>(std::bit_cast<float>(
                        static_cast<std::uint32_t>(ObjectTable::bigEndian(table_.at(*offset + 1), 4)))));
                }
                if (marker == 0x23 && table_.fits(*offset + 1, 1, 8)) {
                    return Value(std::bit_cast<double>(ObjectTable::bigEndian(table_.at(*offset + 1), 8)));
                }
                return std::nullopt;
            }
            case 0x40: {
                std::uint64_t start = 0;
                const auto count = table_.countAt(*offset, start);
                if (!count || !table_.fits(start, *count, 1)) return std::nullopt;
                return Value(Data(table_.at(start), table_.at(start) + *count));
            }
            case kAsciiMarker: {
                auto text = asciiAt(*offset);
                if (!text) return std::nullopt;
                return Value(textAt(*offset, *text));
            }
            case kUtf16Marker: {
                auto text = utf16At(*offset);
                if (!text) return std::nullopt;
                return Value(std::move(*text));
            }
            case kArrayMarker:
                return array(*offset, depth, reading);
            case kDictionaryMarker:
                return dictionary(*offset, depth, reading);
            default:
                return std::nullopt;  // dates, sets, UIDs and the rest: libplist's to read
        }
    }

    // The text of a string object: long text is made once per object, and every reference to
    // the object shares it (a writer keeps one object for equal strings), with no text copied
    // on the way.
    Text textAt(std::uint64_t offset, std::string_view text) {
        if (text.size() <= Text::inlineCapacity) return Text(text);
        auto made = longTexts_.find(offset);
        if (made == longTexts_.end()) made = longTexts_.emplace(offset, Text(text)).first;
        return made->second;
    }

    // ASCII text as libplist hands it out; other bytes and NUL are declined.
    std::optional<std::string_view> asciiAt(std::uint64_t offset) const {
        std::uint64_t start = 0;
        const auto count = table_.countAt(offset, start);
        if (!count || !table_.fits(start, *count, 1)) return std::nullopt;
        const std::string_view text(reinterpret_cast<const char*>(table_.at(start)), *count);
        for (char c : text) {
            if (c <= 0 || static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
        }
        return text;
    }

    // UTF-16 text as UTF-8; a lone surrogate or a NUL is declined, and so is empty UTF-16 text,
    // which libplist refuses: what this reader takes, the platform's reader must take too.
    std::optional<std::string> utf16At(std::uint64_t offset) const {
        std::uint64_t start = 0;
        const auto count = table_.countAt(offset, start);
        if (!count || *count == 0 || !table_.fits(start, *count, 2)) return std::nullopt;
        std::string out;
        out.reserve(*count * 3);
        for (std::uint64_t i = 0; i < *count; ++i) {
            auto unit = static_cast<std::uint32_t>(ObjectTable::bigEndian(table_.at(start + 2 * i), 2));
            if (unit == 0) return std::nullopt;
            if (unit >= 0xD800 && unit <= 0xDFFF) {
                if (unit > 0xDBFF || i + 1 == *count) return std::nullopt;
                const auto low = static_cast<std::uint32_t>(ObjectTable::bigEndian(table_.at(start + 2 * (i + 1)), 2));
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
        const auto count = table_.countAt(offset, refs);
        if (!count || !table_.fits(refs, *count, table_.refSize())) return std::nullopt;
        Array items;
        items.reserve(static_cast<std::size_t>(*count));
        for (std::uint64_t i = 0; i < *count; ++i) {
            auto item = object(table_.reference(refs, i), depth + 1, reading);
            if (!item) return std::nullopt;
            items.push_back(std::move(*item));
        }
        return Value(std::move(items));
    }

    std::optional<Value> dictionary(std::uint64_t offset, int depth, Reading& reading) {
        std::uint64_t refs = 0;
        const auto count = table_.countAt(offset, refs);
        if (!count || *count > std::numeric_limits<std::uint64_t>::max() / 2 ||
            !table_.fits(refs, *count * 2, table_.refSize())) {
            return std::nullopt;
        }
        DictionaryBuilder builder;
        builder.reserve(static_cast<std::size_t>(*count));
        for (std::uint64_t i = 0; i < *count; ++i) {
            const auto keyOffset = table_.offsetOf(table_.reference(refs, i));
            if (!keyOffset) return std::nullopt;
            Text key;
            const unsigned type = table_.marker(*keyOffset) & 0xF0u;
            if (type == kAsciiMarker) {
                auto text = asciiAt(*keyOffset);
                if (!text) return std::nullopt;
                key = textAt(*keyOffset, *text);
            } else if (type == kUtf16Marker) {
                auto text = utf16At(*keyOffset);
                if (!text) return std::nullopt;
                key = Text(std::move(*text));
            } else {
                return std::nullopt;
            }
            auto value = object(table_.reference(refs, *count + i), depth + 1, reading);
            if (!value) return std::nullopt;
            builder.add(std::move(key), std::move(*value));
        }
        return std::move(builder).build(reading);
    }

    ObjectTable table_;
    std::unordered_map<std::uint64_t, Text> longTexts_;
};

}  // namespace

std::optional<Value> readBinaryPropertyListDirectly(std::string_view bytes, Reading& reading) {
    return Reader(bytes).read(reading);
}

}  // namespace store::detail

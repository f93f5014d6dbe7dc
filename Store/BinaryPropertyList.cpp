#include "Store/BinaryPropertyList.h"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Store/Utf8Text.h"

namespace store {

namespace {

using platform::Value;

// Object markers of the format.
constexpr std::uint8_t kFalse = 0x08;
constexpr std::uint8_t kTrue = 0x09;
constexpr std::uint8_t kInteger = 0x10;
constexpr std::uint8_t kReal = 0x20;
constexpr std::uint8_t kDate = 0x33;
constexpr std::uint8_t kData = 0x40;
constexpr std::uint8_t kAsciiString = 0x50;
constexpr std::uint8_t kUtf16String = 0x60;
constexpr std::uint8_t kArray = 0xA0;
constexpr std::uint8_t kDictionary = 0xD0;

// Bytes needed for an unsigned number: 1, 2, 4 or 8.
int widthFor(std::uint64_t number) {
    if (number <= 0xFF) return 1;
    if (number <= 0xFFFF) return 2;
    if (number <= 0xFFFFFFFF) return 4;
    return 8;
}

void putBigEndian(std::string& out, std::uint64_t number, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((number >> shift) & 0xFF));
}

bool isCarriable(std::string_view text) { return isCarriableText(text); }

class Writer {
public:
    explicit Writer(const BinaryEncoding& encoding) : encoding_(encoding) {}

    void add(const Value& value) { top_ = objectFor(value); }
    // False once a string turned out not to be UTF-8.
    bool isValid() const { return valid_; }

    std::string finish() {
        const std::uint64_t count = objects_.size();
        refWidth_ = widthFor(count == 0 ? 0 : count - 1);
        std::string out = "bplist00";
        std::vector<std::uint64_t> offsets;
        offsets.reserve(objects_.size());
        for (const Object& object : objects_) {
            offsets.push_back(out.size());
            write(out, object);
        }
        const std::uint64_t tableOffset = out.size();
        const int offsetWidth = widthFor(tableOffset);
        for (std::uint64_t offset : offsets) putBigEndian(out, offset, offsetWidth);
        out.append(6, '\0');
        out.push_back(static_cast<char>(offsetWidth));
        out.push_back(static_cast<char>(refWidth_));
        putBigEndian(out, count, 8);
        putBigEndian(out, top_, 8);
        putBigEndian(out, tableOffset, 8);
        return out;
    }

private:
    struct Object {
        const Value* value = nullptr;  // null: the string below (a dictionary key)
        std::string_view key;
        std::size_t firstRef = 0;  // containers: where their references start in refs_
    };

    std::uint64_t objectFor(const Value& value) {
        if (auto text = value.asString()) return stringObject(*text, &value);
        const std::uint64_t index = objects_.size();
        objects_.push_back(Object{&value, {}, 0});
        if (const platform::Array* array = value.asArray()) {
            // Children are added after their container; their references are kept in one run.
            std::vector<std::uint64_t> children;
            children.reserve(array->size());
            for (const Value& element : *array) children.push_back(objectFor(element));
            objects_[index].firstRef = refs_.size();
            refs_.insert(refs_.end(), children.begin(), children.end());
        } else if (const platform::Dictionary* dictionary = value.asDictionary()) {
            std::vector<std::uint64_t> children;
            children.reserve(dictionary->size() * 2);
            for (const auto& entry : *dictionary) children.push_back(stringObject(entry.first, nullptr));
            for (const auto& entry : *dictionary) children.push_back(objectFor(entry.second));
            objects_[index].firstRef = refs_.size();
            refs_.insert(refs_.end(), children.begin(), children.end());
        }
        return index;
    }

    std::uint64_t stringObject(std::string_view text, const Value* value) {
        if (!isCarriable(text)) {
            if (encoding_.repairText == nullptr || !isCarriable(repaired_.emplace_back(encoding_.repairText(text)))) {
                valid_ = false;
                return 0;
            }
            text = repaired_.back();
        }
        auto [found, isNew] = strings_.try_emplace(text, objects_.size());
        if (isNew) objects_.push_back(Object{value, text, 0});
        return found->second;
    }

    void marker(std::string& out, std::uint8_t type, std::uint64_t count) {
        if (count < 15) {
            out.push_back(static_cast<char>(type | count));
            return;
        }
        out.push_back(static_cast<char>(type | 0x0F));
        integer(out, count);
    }

    void integer(std::string& out, std::uint64_t number) {
        const int width = widthFor(number);
        out.push_back(static_cast<char>(kInteger | std::countr_zero(static_cast<unsigned>(width))));
        putBigEndian(out, number, width);
    }

    void references(std::string& out, std::size_t first, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) putBigEndian(out, refs_[first + i], refWidth_);
    }

    // Valid text only: stringObject repaired or refused the rest.
    void string(std::string& out, std::string_view text) {
        bool ascii = true;
        for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        if (ascii) {
            marker(out, kAsciiString, text.size());
            out.append(text);
            return;
        }
        std::u16string units;
        const auto length = static_cast<std::int32_t>(text.size());
        for (std::int32_t i = 0; i < length;) {
            UChar32 codePoint = 0;
            U8_NEXT(text.data(), i, length, codePoint);
            // A valid code point is one unit, or a surrogate pair beyond the basic plane.
            if (codePoint <= 0xFFFF) {
                units.push_back(static_cast<char16_t>(codePoint));
            } else {
                units.push_back(static_cast<char16_t>(U16_LEAD(codePoint)));
                units.push_back(static_cast<char16_t>(U16_TRAIL(codePoint)));
            }
        }
        marker(out, kUtf16String, units.size());
        for (char16_t unit : units) putBigEndian(out, unit, 2);
    }

    void write(std::string& out, const Object& object) {
        if (object.value == nullptr || object.value->asString()) {
            string(out, object.key);
            return;
        }
        const Value& value = *object.value;
        switch (value.type()) {
            case Value::Type::boolean:
                out.push_back(static_cast<char>(*value.asBoolean() ? kTrue : kFalse));
                return;
            case Value::Type::integer: {
                // Negative numbers take all eight bytes, in two's complement; unsigned ones of
                // 2^63 and above take sixteen, the high eight zero, as the format has them.
                const auto number = *value.asInteger();
                if (value.isLargeUnsigned()) {
                    out.push_back(static_cast<char>(kInteger | 4));
                    out.append(8, '\0');
                    putBigEndian(out, static_cast<std::uint64_t>(number), 8);
                } else if (number < 0) {
                    out.push_back(static_cast<char>(kInteger | 3));
                    putBigEndian(out, static_cast<std::uint64_t>(number), 8);
                } else {
                    integer(out, static_cast<std::uint64_t>(number));
                }
                return;
            }
            case Value::Type::real:
                out.push_back(static_cast<char>(kReal | 3));
                putBigEndian(out, std::bit_cast<std::uint64_t>(*value.asReal()), 8);
                return;
            case Value::Type::date: {
                double seconds = value.asDate()->secondsSinceReferenceDate;
                if (encoding_.dateSeconds != nullptr) seconds = encoding_.dateSeconds(seconds);
                out.push_back(static_cast<char>(kDate));
                putBigEndian(out, std::bit_cast<std::uint64_t>(seconds), 8);
                return;
            }
            case Value::Type::data: {
                const auto& bytes = *value.asData();
                marker(out, kData, bytes.size());
                out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                return;
            }
            case Value::Type::array:
                marker(out, kArray, value.asArray()->size());
                references(out, object.firstRef, value.asArray()->size());
                return;
            case Value::Type::dictionary:
                marker(out, kDictionary, value.asDictionary()->size());
                references(out, object.firstRef, value.asDictionary()->size() * 2);
                return;
            case Value::Type::string:
                return;
        }
    }

    std::vector<Object> objects_;
    std::vector<std::uint64_t> refs_;
    std::unordered_map<std::string_view, std::uint64_t> strings_;
    BinaryEncoding encoding_;
    std::deque<std::string> repaired_;  // stable, as strings_ refers to them
    std::uint64_t top_ = 0;
    int refWidth_ = 1;
    bool valid_ = true;
};

}  // namespace

std::string writeBinaryPropertyList(const platform::Value& value, const BinaryEncoding& encoding) {
    Writer writer(encoding);
    writer.add(value);
    std::string out = writer.finish();
    return writer.isValid() ? out : std::string();
}

}  // namespace store

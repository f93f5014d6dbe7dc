// Property-list values shared between the agent and its platform; immutable, cheap to copy, any queue.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform {

class Value;

// Text that holds up to 22 bytes inline and longer text in shared immutable storage (one
// allocation: a count of holders, the size and the bytes): the keys and most values of a record
// cost no allocation of their own, and a copy never copies long text. 24 bytes.
class Text {
public:
    // Text of up to this many bytes is held inline: sharing it would save nothing.
    static constexpr std::size_t inlineCapacity = 22;

    Text() noexcept {
        bytes_[0] = 0;
        bytes_[kSizeAt] = 0;
    }
    Text(std::string_view text);
    Text(const std::string& text) : Text(std::string_view(text)) {}
    Text(std::string&& text);
    Text(const char* text) : Text(std::string_view(text)) {}
    Text(const Text& other);
    Text(Text&& other) noexcept;
    Text& operator=(const Text& other);
    Text& operator=(Text&& other) noexcept;
    ~Text();

    std::string_view view() const noexcept {
        return isShared() ? std::string_view(sharedBytes(), shared()->size)
                          : std::string_view(reinterpret_cast<const char*>(bytes_), bytes_[kSizeAt]);
    }
    operator std::string_view() const noexcept { return view(); }
    operator std::string() const { return std::string(view()); }
    const char* data() const noexcept { return view().data(); }
    const char* c_str() const noexcept { return isShared() ? sharedBytes() : reinterpret_cast<const char*>(bytes_); }
    std::size_t size() const noexcept { return view().size(); }
    bool empty() const noexcept { return view().empty(); }

    friend bool operator==(const Text& a, const Text& b) noexcept { return a.view() == b.view(); }
    friend std::strong_ordering operator<=>(const Text& a, const Text& b) noexcept { return a.view() <=> b.view(); }
    friend bool operator==(const Text& a, std::string_view b) noexcept { return a.view() == b; }
    friend std::strong_ordering operator<=>(const Text& a, std::string_view b) noexcept { return a.view() <=> b; }
    friend bool operator==(const Text& a, const char* b) noexcept { return a.view() == b; }
    friend std::strong_ordering operator<=>(const Text& a, const char* b) noexcept { return a.view() <=> b; }
    friend bool operator==(const Text& a, const std::string& b) noexcept { return a.view() == b; }
    friend std::strong_ordering operator<=>(const Text& a, const std::string& b) noexcept {
        return a.view() <=> std::string_view(b);
    }

    bool starts_with(std::string_view prefix) const noexcept { return view().starts_with(prefix); }
    bool ends_with(std::string_view suffix) const noexcept { return view().ends_with(suffix); }

    friend std::string operator+(const std::string& a, const Text& b) { return a + std::string(b.view()); }
    friend std::string operator+(const char* a, const Text& b) { return std::string(a) + std::string(b.view()); }
    friend std::string operator+(const Text& a, const std::string& b) { return std::string(a.view()) + b; }
    friend std::string operator+(const Text& a, const char* b) { return std::string(a.view()) + b; }
    friend std::ostream& operator<<(std::ostream& out, const Text& text);

private:
    // Long text: the bytes follow this header in the same allocation, with a NUL after them.
    struct Shared {
        std::atomic<std::size_t> holders;
        std::size_t size;
    };
    // Inline text keeps a NUL after it, as c_str() promises.
    static constexpr std::size_t kInlineCapacity = inlineCapacity;
    static constexpr std::size_t kInlineBytes = kInlineCapacity + 1;
    // The last byte holds the inline size, or kShared.
    static constexpr std::size_t kSizeAt = kInlineBytes;
    static constexpr std::uint8_t kShared = 0xFF;

    void assign(std::string_view text);
    bool isShared() const noexcept { return bytes_[kSizeAt] == kShared; }
    Shared* shared() const noexcept {
        Shared* held = nullptr;
        std::memcpy(&held, bytes_, sizeof(void*));
        return held;
    }
    const char* sharedBytes() const noexcept { return reinterpret_cast<const char*>(shared() + 1); }
    void release() noexcept;

    // The inline bytes (or the holder's address) and the size byte: copied as one block.
    alignas(void*) unsigned char bytes_[kInlineBytes + 1];
};

// A property-list dictionary: entries in a vector sorted by key (bytes, as std::string orders
// them), so that a record is one allocation and a lookup a binary search that stays in the
// cache. The interface is the part of an ordered map's that callers use. Inserting out of key
// order moves the later entries: writers sort their keys, which makes building linear.
class Dictionary {
public:
    using key_type = Text;
    using mapped_type = Value;
    using value_type = std::pair<Text, Value>;
    using Entries = std::vector<value_type>;
    using iterator = Entries::iterator;
    using const_iterator = Entries::const_iterator;
    using size_type = std::size_t;

    Dictionary();
    Dictionary(std::initializer_list<value_type> entries);
    // Entries in any order; of equal keys the first stays, as a map's insert keeps it.
    explicit Dictionary(Entries entries);
    Dictionary(const Dictionary&);
    Dictionary(Dictionary&&) noexcept;
    Dictionary& operator=(const Dictionary&);
    Dictionary& operator=(Dictionary&&) noexcept;
    ~Dictionary();

    iterator begin() noexcept;
    iterator end() noexcept;
    const_iterator begin() const noexcept;
    const_iterator end() const noexcept;
    const_iterator cbegin() const noexcept;
    const_iterator cend() const noexcept;
    Entries::const_reverse_iterator rbegin() const noexcept;
    Entries::const_reverse_iterator rend() const noexcept;
    size_type size() const noexcept;
    bool empty() const noexcept;
    void clear() noexcept;
    void reserve(size_type entries);

    iterator find(std::string_view key);
    const_iterator find(std::string_view key) const;
    bool contains(std::string_view key) const;
    size_type count(std::string_view key) const;
    const Value& at(std::string_view key) const;
    iterator lower_bound(std::string_view key);
    const_iterator lower_bound(std::string_view key) const;

    // As a map's: an existing key keeps its value.
    std::pair<iterator, bool> emplace(Text key, Value value);
    std::pair<iterator, bool> try_emplace(Text key, Value value);
    std::pair<iterator, bool> insert(value_type entry);
    iterator emplace_hint(const_iterator hint, Text key, Value value);
    std::pair<iterator, bool> insert_or_assign(Text key, Value value);
    size_type erase(std::string_view key);
    iterator erase(const_iterator position);

    bool operator==(const Dictionary& other) const;

    // This dictionary moved out, holding no more room than its entries need.
    Dictionary shrunk();

private:
    Entries entries_;
};

using Array = std::vector<Value>;
using Data = std::vector<std::uint8_t>;

// Seconds since 2001-01-01 00:00:00 UTC, the property-list epoch.
struct Date {
    double secondsSinceReferenceDate = 0;
    bool operator==(const Date&) const = default;
};

// A property-list value. Containers and data are held behind shared immutable storage, text
// inline or shared (Text), so copying a Value (or handing out a setting on every key press)
// never copies the tree. Typed accessors give "absent" (nullopt or nullptr) for a value of
// another type. An integer of 2^63 and above is an integer too: it says itself that it is
// unsigned, so that a writer puts it back as it was read.
class Value {
public:
    enum class Type { dictionary, array, string, boolean, integer, real, data, date };

    Value(Dictionary dictionary);
    Value(Array array);
    Value(Text string);
    Value(std::string string);
    Value(std::string_view string);
    Value(const char* string);
    Value(bool boolean);
    Value(std::int64_t integer);
    Value(int integer);
    // Unsigned: kept unsigned from 2^63 on, a plain integer below.
    Value(std::uint64_t integer);
    Value(double real);
    Value(Data data);
    Value(Date date);
    Value(std::shared_ptr<const Dictionary> dictionary);
    Value(std::shared_ptr<const Array> array);

    Type type() const { return isLargeUnsigned() ? Type::integer : static_cast<Type>(storage_.index()); }

    std::optional<std::string_view> asString() const {
        if (const auto* text = std::get_if<Text>(&storage_)) return text->view();
        return std::nullopt;
    }
    std::optional<bool> asBoolean() const;
    // Any integer; one of 2^63 and above gives its 64 bits read signed, as a platform's
    // integer reading of such a number does.
    std::optional<std::int64_t> asInteger() const;
    // Whether this is an integer of 2^63 or above, which only the unsigned reading carries.
    bool isLargeUnsigned() const { return std::holds_alternative<LargeUnsigned>(storage_); }
    std::optional<double> asReal() const;
    std::optional<Date> asDate() const;
    const Dictionary* asDictionary() const {
        if (const auto* d = std::get_if<std::shared_ptr<const Dictionary>>(&storage_)) return d->get();
        return nullptr;
    }
    const Array* asArray() const;
    const Data* asData() const;

    // Shared handles to the containers, for callers that keep them beyond this Value.
    std::shared_ptr<const Dictionary> dictionaryRef() const;
    std::shared_ptr<const Array> arrayRef() const;

    // Deep equality; shared storage compares equal without a walk.
    bool operator==(const Value& other) const;

private:
    struct LargeUnsigned {
        std::uint64_t value;
        bool operator==(const LargeUnsigned&) const = default;
    };
    // In the order of Type; the last is an integer as well.
    using Storage = std::variant<std::shared_ptr<const Dictionary>, std::shared_ptr<const Array>, Text, bool,
                                 std::int64_t, double, std::shared_ptr<const Data>, Date, LargeUnsigned>;
    Storage storage_;
};

// Typed lookups in a dictionary: absent for a missing key or a value of another type.
inline const Value* find(const Dictionary& dictionary, std::string_view key) {
    auto it = dictionary.find(key);
    return it == dictionary.end() ? nullptr : &it->second;
}
inline std::optional<std::string_view> stringFor(const Dictionary& dictionary, std::string_view key) {
    const Value* v = find(dictionary, key);
    return v ? v->asString() : std::nullopt;
}
std::optional<bool> booleanFor(const Dictionary& dictionary, std::string_view key);
std::optional<std::int64_t> integerFor(const Dictionary& dictionary, std::string_view key);
const Dictionary* dictionaryFor(const Dictionary& dictionary, std::string_view key);
const Array* arrayFor(const Dictionary& dictionary, std::string_view key);

// A readable one-line rendering for transcripts and test failures.
std::string describe(const Value& value);

inline Dictionary::iterator Dictionary::begin() noexcept { return entries_.begin(); }
inline Dictionary::iterator Dictionary::end() noexcept { return entries_.end(); }
inline Dictionary::const_iterator Dictionary::begin() const noexcept { return entries_.begin(); }
inline Dictionary::const_iterator Dictionary::end() const noexcept { return entries_.end(); }
inline Dictionary::const_iterator Dictionary::cbegin() const noexcept { return entries_.cbegin(); }
inline Dictionary::const_iterator Dictionary::cend() const noexcept { return entries_.cend(); }
inline Dictionary::size_type Dictionary::size() const noexcept { return entries_.size(); }
inline bool Dictionary::empty() const noexcept { return entries_.empty(); }
inline void Dictionary::reserve(size_type entries) { entries_.reserve(entries); }
inline bool Dictionary::contains(std::string_view key) const { return find(key) != end(); }
inline Dictionary::size_type Dictionary::count(std::string_view key) const { return contains(key) ? 1 : 0; }
inline Dictionary::Entries::const_reverse_iterator Dictionary::rbegin() const noexcept { return entries_.rbegin(); }
inline Dictionary::Entries::const_reverse_iterator Dictionary::rend() const noexcept { return entries_.rend(); }

inline std::pair<Dictionary::iterator, bool> Dictionary::try_emplace(Text key, Value value) {
    return emplace(std::move(key), std::move(value));
}
inline std::pair<Dictionary::iterator, bool> Dictionary::insert(value_type entry) {
    return emplace(std::move(entry.first), std::move(entry.second));
}
inline Dictionary::iterator Dictionary::emplace_hint(const_iterator, Text key, Value value) {
    return emplace(std::move(key), std::move(value)).first;
}

inline Dictionary::const_iterator Dictionary::find(std::string_view key) const {
    auto it = lower_bound(key);
    return it != end() && it->first == key ? it : end();
}

inline Dictionary::const_iterator Dictionary::lower_bound(std::string_view key) const {
    // A hand-written binary search: the comparison stays inline.
    const value_type* first = entries_.data();
    std::size_t count = entries_.size();
    while (count > 0) {
        const std::size_t half = count / 2;
        if (first[half].first.view() < key) {
            first += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return begin() + (first - entries_.data());
}

}  // namespace platform

#include "Platform/Value.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <ostream>
#include <stdexcept>

namespace platform {

void Text::assign(std::string_view text) {
    if (text.size() <= kInlineCapacity) {
        if (!text.empty()) std::memcpy(bytes_, text.data(), text.size());
        bytes_[text.size()] = 0;
        bytes_[kSizeAt] = static_cast<std::uint8_t>(text.size());
        return;
    }
    void* room = ::operator new(sizeof(Shared) + text.size() + 1);
    auto* held = new (room) Shared{{1}, text.size()};
    char* chars = reinterpret_cast<char*>(held + 1);
    std::memcpy(chars, text.data(), text.size());
    chars[text.size()] = 0;
    std::memcpy(bytes_, &held, sizeof(void*));
    bytes_[kSizeAt] = kShared;
}

Text::Text(std::string_view text) { assign(text); }

Text::Text(std::string&& text) { assign(text); }

static_assert(sizeof(Text) == 24);

Text::Text(const Text& other) {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    if (isShared()) shared()->holders.fetch_add(1, std::memory_order_relaxed);
}

Text::Text(Text&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    // The other gives up its hold without a release.
    other.bytes_[0] = 0;
    other.bytes_[kSizeAt] = 0;
}

Text& Text::operator=(const Text& other) {
    if (this != &other) {
        Text copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Text& Text::operator=(Text&& other) noexcept {
    if (this != &other) {
        release();
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        other.bytes_[0] = 0;
        other.bytes_[kSizeAt] = 0;
    }
    return *this;
}

Text::~Text() { release(); }

void Text::release() noexcept {
    if (isShared()) {
        Shared* held = shared();
        if (held->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            held->~Shared();
            ::operator delete(held);
        }
    }
    bytes_[0] = 0;
    bytes_[kSizeAt] = 0;
}

std::ostream& operator<<(std::ostream& out, const Text& text) { return out << text.view(); }

namespace {
bool keyLess(const Dictionary::value_type& entry, std::string_view key) { return entry.first.view() < key; }
}  // namespace

Dictionary::Dictionary() = default;
Dictionary::Dictionary(const Dictionary&) = default;
Dictionary::Dictionary(Dictionary&&) noexcept = default;
Dictionary& Dictionary::operator=(const Dictionary&) = default;
Dictionary& Dictionary::operator=(Dictionary&&) noexcept = default;
Dictionary::~Dictionary() = default;

Dictionary::Dictionary(std::initializer_list<value_type> entries) : Dictionary(Entries(entries)) {}

// For duplicate keys the first entry given wins: {b: 1, a: 2, b: 3} becomes {a: 2, b: 1}. Input
// that is already sorted skips the sort.
Dictionary::Dictionary(Entries entries) : entries_(std::move(entries)) {
    if (std::is_sorted(entries_.begin(), entries_.end(),
                       [](const value_type& a, const value_type& b) { return a.first < b.first; })) {
        // Sorted, and equal keys are neighbours: only those need going.
    } else {
        // The sort must be stable, since unique keeps the first of equal neighbours and that has
        // to be the one given first.
        std::stable_sort(entries_.begin(), entries_.end(),
                         [](const value_type& a, const value_type& b) { return a.first < b.first; });
    }
    entries_.erase(std::unique(entries_.begin(), entries_.end(),
                               [](const value_type& a, const value_type& b) { return a.first == b.first; }),
                   entries_.end());
}

void Dictionary::clear() noexcept { entries_.clear(); }

// Gives back spare capacity and moves the contents out, so the dictionary it is called on should
// not be read afterwards.
Dictionary Dictionary::shrunk() {
    if (entries_.capacity() > entries_.size()) entries_.shrink_to_fit();
    return std::move(*this);
}

Dictionary::iterator Dictionary::lower_bound(std::string_view key) {
    return std::lower_bound(entries_.begin(), entries_.end(), key, keyLess);
}

Dictionary::iterator Dictionary::find(std::string_view key) {
    auto it = lower_bound(key);
    // lower_bound gives the first key not less than the one sought: looking for "b" among "a" and
    // "c" lands on "c", so the key has to be compared again.
    return it != end() && it->first == key ? it : end();
}

const Value& Dictionary::at(std::string_view key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("platform::Dictionary::at: no such key");
    return it->second;
}

// Inserts when the key is new and otherwise leaves the present value alone, returning its position
// and false.
std::pair<Dictionary::iterator, bool> Dictionary::emplace(Text key, Value value) {
    // Keys in order, as writers give them, append.
    if (entries_.empty() || entries_.back().first < key) {
        entries_.emplace_back(std::move(key), std::move(value));
        return {entries_.end() - 1, true};
    }
    // Reached when the key is not above the last one, including when it equals it. The position
    // found is also where a new key must go to keep the order.
    auto it = lower_bound(key.view());
    if (it != end() && it->first == key) return {it, false};
    return {entries_.emplace(it, std::move(key), std::move(value)), true};
}

std::pair<Dictionary::iterator, bool> Dictionary::insert_or_assign(Text key, Value value) {
    // The value is passed as a copy because emplace consumes its argument even when the key
    // exists, and the next line still needs it.
    auto [it, inserted] = emplace(std::move(key), value);
    if (!inserted) it->second = std::move(value);
    return {it, inserted};
}

Dictionary::size_type Dictionary::erase(std::string_view key) {
    auto it = find(key);
    if (it == end()) return 0;
    entries_.erase(it);
    return 1;
}

Dictionary::iterator Dictionary::erase(const_iterator position) { return entries_.erase(position); }

bool Dictionary::operator==(const Dictionary& other) const { return entries_ == other.entries_; }

namespace {
Array shrunk(Array array) {
    if (array.capacity() > array.size()) array.shrink_to_fit();
    return array;
}
}  // namespace

// A container becomes immutable here: the room its growth left is given back, as a parsed file
// builds its records one entry at a time and keeps them for as long as the file stands.
Value::Value(Dictionary dictionary) : storage_(std::make_shared<const Dictionary>(dictionary.shrunk())) {}
Value::Value(Array array) : storage_(std::make_shared<const Array>(shrunk(std::move(array)))) {}
Value::Value(Text string) : storage_(std::move(string)) {}
Value::Value(std::string string) : storage_(Text(std::move(string))) {}
Value::Value(std::string_view string) : storage_(Text(string)) {}
Value::Value(const char* string) : storage_(Text(std::string_view(string))) {}
Value::Value(bool boolean) : storage_(boolean) {}
Value::Value(std::int64_t integer) : storage_(integer) {}
Value::Value(int integer) : storage_(static_cast<std::int64_t>(integer)) {}
Value::Value(std::uint64_t integer) {
    if (integer > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        storage_ = LargeUnsigned{integer};
    } else {
        storage_ = static_cast<std::int64_t>(integer);
    }
}
Value::Value(double real) : storage_(real) {}
Value::Value(Data data) : storage_(std::make_shared<const Data>(std::move(data))) {}
Value::Value(Date date) : storage_(date) {}
Value::Value(std::shared_ptr<const Dictionary> dictionary)
    : storage_(dictionary ? std::move(dictionary) : std::make_shared<const Dictionary>()) {}
Value::Value(std::shared_ptr<const Array> array)
    : storage_(array ? std::move(array) : std::make_shared<const Array>()) {}

// The as... accessors match the stored type exactly and convert nothing: an integer 1 has no
// Boolean answer. Conversions are left to callers such as the typed reads of UserDefaultsSuite.
std::optional<bool> Value::asBoolean() const {
    if (const auto* b = std::get_if<bool>(&storage_)) return *b;
    return std::nullopt;
}

std::optional<std::int64_t> Value::asInteger() const {
    if (const auto* i = std::get_if<std::int64_t>(&storage_)) return *i;
    if (const auto* u = std::get_if<LargeUnsigned>(&storage_)) return static_cast<std::int64_t>(u->value);
    return std::nullopt;
}

std::optional<double> Value::asReal() const {
    if (const auto* r = std::get_if<double>(&storage_)) return *r;
    return std::nullopt;
}

std::optional<Date> Value::asDate() const {
    if (const auto* d = std::get_if<Date>(&storage_)) return *d;
    return std::nullopt;
}

// The pointer is borrowed and lasts as long as something still owns the array; arrayRef hands out
// a share of the ownership instead.
const Array* Value::asArray() const {
    if (const auto* a = std::get_if<std::shared_ptr<const Array>>(&storage_)) return a->get();
    return nullptr;
}

const Data* Value::asData() const {
    if (const auto* d = std::get_if<std::shared_ptr<const Data>>(&storage_)) return d->get();
    return nullptr;
}

std::shared_ptr<const Dictionary> Value::dictionaryRef() const {
    if (const auto* d = std::get_if<std::shared_ptr<const Dictionary>>(&storage_)) return *d;
    return nullptr;
}

std::shared_ptr<const Array> Value::arrayRef() const {
    if (const auto* a = std::get_if<std::shared_ptr<const Array>>(&storage_)) return *a;
    return nullptr;
}

namespace {
template <class T>
bool sharedEqual(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
    // Two references to the same object are equal without walking the tree; otherwise the contents
    // are compared, recursively through nested containers.
    return a == b || *a == *b;
}
}  // namespace

bool Value::operator==(const Value& other) const {
    if (storage_.index() != other.storage_.index()) return false;
    return std::visit(
        [&](const auto& mine) -> bool {
            using T = std::decay_t<decltype(mine)>;
            const auto& theirs = std::get<T>(other.storage_);
            if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, double> ||
                          std::is_same_v<T, Date> || std::is_same_v<T, Text> || std::is_same_v<T, LargeUnsigned>) {
                return mine == theirs;
            } else {
                return sharedEqual(mine, theirs);
            }
        },
        storage_);
}

// A missing key and a value of another type give the same empty answer, here and in the three
// functions that follow.
std::optional<bool> booleanFor(const Dictionary& dictionary, std::string_view key) {
    const Value* v = find(dictionary, key);
    return v ? v->asBoolean() : std::nullopt;
}

std::optional<std::int64_t> integerFor(const Dictionary& dictionary, std::string_view key) {
    const Value* v = find(dictionary, key);
    return v ? v->asInteger() : std::nullopt;
}

const Dictionary* dictionaryFor(const Dictionary& dictionary, std::string_view key) {
    const Value* v = find(dictionary, key);
    return v ? v->asDictionary() : nullptr;
}

const Array* arrayFor(const Dictionary& dictionary, std::string_view key) {
    const Value* v = find(dictionary, key);
    return v ? v->asArray() : nullptr;
}

namespace {
void appendQuoted(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        // Quotes and backslashes get a backslash, so a"b prints as "a\"b"; other characters, line
        // breaks included, go out unchanged.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

void appendDescription(std::string& out, const Value& value) {
    switch (value.type()) {
        case Value::Type::dictionary: {
            out += '{';
            bool first = true;
            for (const auto& [key, element] : *value.asDictionary()) {
                if (!first) out += ", ";
                first = false;
                appendQuoted(out, key);
                out += ": ";
                appendDescription(out, element);
            }
            out += '}';
            break;
        }
        case Value::Type::array: {
            out += '[';
            bool first = true;
            for (const auto& element : *value.asArray()) {
                if (!first) out += ", ";
                first = false;
                appendDescription(out, element);
            }
            out += ']';
            break;
        }
        case Value::Type::string:
            appendQuoted(out, *value.asString());
            break;
        case Value::Type::boolean:
            out += *value.asBoolean() ? "true" : "false";
            break;
        case Value::Type::integer:
            out += value.isLargeUnsigned() ? std::to_string(static_cast<std::uint64_t>(*value.asInteger()))
                                           : std::to_string(*value.asInteger());
            break;
        case Value::Type::real: {
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, "%g", *value.asReal());
            out += buffer;
            break;
        }
        case Value::Type::data:
            out += "<data " + std::to_string(value.asData()->size()) + " bytes>";
            break;
        case Value::Type::date: {
            char buffer[48];
            std::snprintf(buffer, sizeof buffer, "<date %.3f>", value.asDate()->secondsSinceReferenceDate);
            out += buffer;
            break;
        }
    }
}
}  // namespace

std::string describe(const Value& value) {
    std::string out;
    appendDescription(out, value);
    return out;
}

}  // namespace platform

// Property-list values shared between the agent and its platform; immutable, cheap to copy, any queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform {

class Value;

// Ordered by key like a property-list dictionary; transparent lookup by string_view.
using Dictionary = std::map<std::string, Value, std::less<>>;
using Array = std::vector<Value>;
using Data = std::vector<std::uint8_t>;

// Seconds since 2001-01-01 00:00:00 UTC, the property-list epoch.
struct Date {
    double secondsSinceReferenceDate = 0;
    bool operator==(const Date&) const = default;
};

// A property-list value. Containers, strings and data are held behind shared immutable
// storage, so copying a Value (or handing out a setting on every key press) never copies
// the tree. Typed accessors give "absent" (nullopt or nullptr) for a value of another type.
class Value {
public:
    enum class Type { dictionary, array, string, boolean, integer, real, data, date };

    Value(Dictionary dictionary);
    Value(Array array);
    Value(std::string string);
    Value(std::string_view string);
    Value(const char* string);
    Value(bool boolean);
    Value(std::int64_t integer);
    Value(int integer);
    Value(double real);
    Value(Data data);
    Value(Date date);
    Value(std::shared_ptr<const Dictionary> dictionary);
    Value(std::shared_ptr<const Array> array);

    Type type() const;

    std::optional<std::string_view> asString() const;
    std::optional<bool> asBoolean() const;
    std::optional<std::int64_t> asInteger() const;
    std::optional<double> asReal() const;
    std::optional<Date> asDate() const;
    const Dictionary* asDictionary() const;
    const Array* asArray() const;
    const Data* asData() const;

    // Shared handles to the containers, for callers that keep them beyond this Value.
    std::shared_ptr<const Dictionary> dictionaryRef() const;
    std::shared_ptr<const Array> arrayRef() const;

    // Deep equality; shared storage compares equal without a walk.
    bool operator==(const Value& other) const;

private:
    using Storage =
        std::variant<std::shared_ptr<const Dictionary>, std::shared_ptr<const Array>,
                     std::shared_ptr<const std::string>, bool, std::int64_t, double, std::shared_ptr<const Data>, Date>;
    Storage storage_;
};

// Typed lookups in a dictionary: absent for a missing key or a value of another type.
const Value* find(const Dictionary& dictionary, std::string_view key);
std::optional<std::string_view> stringFor(const Dictionary& dictionary, std::string_view key);
std::optional<bool> booleanFor(const Dictionary& dictionary, std::string_view key);
std::optional<std::int64_t> integerFor(const Dictionary& dictionary, std::string_view key);
const Dictionary* dictionaryFor(const Dictionary& dictionary, std::string_view key);
const Array* arrayFor(const Dictionary& dictionary, std::string_view key);

// A readable one-line rendering for transcripts and test failures.
std::string describe(const Value& value);

}  // namespace platform

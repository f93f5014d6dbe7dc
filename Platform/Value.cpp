#include "Platform/Value.h"

#include <cstdio>

namespace platform {

Value::Value(Dictionary dictionary) : storage_(std::make_shared<const Dictionary>(std::move(dictionary))) {}
Value::Value(Array array) : storage_(std::make_shared<const Array>(std::move(array))) {}
Value::Value(std::string string) : storage_(std::make_shared<const std::string>(std::move(string))) {}
Value::Value(std::string_view string) : Value(std::string(string)) {}
Value::Value(const char* string) : Value(std::string(string)) {}
Value::Value(bool boolean) : storage_(boolean) {}
Value::Value(std::int64_t integer) : storage_(integer) {}
Value::Value(int integer) : storage_(static_cast<std::int64_t>(integer)) {}
Value::Value(double real) : storage_(real) {}
Value::Value(Data data) : storage_(std::make_shared<const Data>(std::move(data))) {}
Value::Value(Date date) : storage_(date) {}
Value::Value(std::shared_ptr<const Dictionary> dictionary)
    : storage_(dictionary ? std::move(dictionary) : std::make_shared<const Dictionary>()) {}
Value::Value(std::shared_ptr<const Array> array)
    : storage_(array ? std::move(array) : std::make_shared<const Array>()) {}

Value::Type Value::type() const { return static_cast<Type>(storage_.index()); }

std::optional<std::string_view> Value::asString() const {
    if (const auto* s = std::get_if<std::shared_ptr<const std::string>>(&storage_)) {
        return std::string_view(**s);
    }
    return std::nullopt;
}

std::optional<bool> Value::asBoolean() const {
    if (const auto* b = std::get_if<bool>(&storage_)) return *b;
    return std::nullopt;
}

std::optional<std::int64_t> Value::asInteger() const {
    if (const auto* i = std::get_if<std::int64_t>(&storage_)) return *i;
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

const Dictionary* Value::asDictionary() const {
    if (const auto* d = std::get_if<std::shared_ptr<const Dictionary>>(&storage_)) return d->get();
    return nullptr;
}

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
                          std::is_same_v<T, Date>) {
                return mine == theirs;
            } else {
                return sharedEqual(mine, theirs);
            }
        },
        storage_);
}

const Value* find(const Dictionary& dictionary, std::string_view key) {
    auto it = dictionary.find(key);
    return it == dictionary.end() ? nullptr : &it->second;
}

std::optional<std::string_view> stringFor(const Dictionary& dictionary, std::string_view key) {
    const Value* v = find(dictionary, key);
    return v ? v->asString() : std::nullopt;
}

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
            out += std::to_string(*value.asInteger());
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

#include "Platform/UserDefaults.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

namespace platform {

UserDefaultsSuite::ValueAndDerived UserDefaultsSuite::objectAndDerivedForKey(std::string_view key) {
    return ValueAndDerived{objectForKey(key), derivedForKey(key)};
}

void UserDefaultsSuite::loadInBackground(Task completion) {
    if (completion) mainQueue()->async(std::move(completion));
}

std::shared_ptr<const Dictionary> UserDefaultsSuite::dictionaryForKey(std::string_view key) {
    auto value = objectForKey(key);
    // The returned reference shares ownership, so the dictionary outlives the local value.
    return value ? value->dictionaryRef() : nullptr;
}

std::shared_ptr<const Array> UserDefaultsSuite::arrayForKey(std::string_view key) {
    auto value = objectForKey(key);
    return value ? value->arrayRef() : nullptr;
}

std::optional<std::string> UserDefaultsSuite::stringForKey(std::string_view key) {
    auto value = objectForKey(key);
    if (!value) return std::nullopt;
    if (auto s = value->asString()) return std::string(*s);
    // A number answers with its text, as the platform's stringForKey: does.
    if (auto i = value->asInteger()) return std::to_string(*i);
    if (auto b = value->asBoolean()) return std::string(*b ? "1" : "0");
    if (auto r = value->asReal()) {
        char buffer[32];
        // Fifteen significant digits hide binary rounding: 0.1 gives "0.1" and 2.0 gives "2".
        std::snprintf(buffer, sizeof buffer, "%.15g", *r);
        return std::string(buffer);
    }
    return std::nullopt;
}

bool stringBoolValue(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < text.size() && text[i] == '0') ++i;
    // Nothing but space, sign and zeros, as in " -00", is false. In "-007x" the scan stops at 7,
    // which is true.
    if (i == text.size()) return false;
    char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

bool boolValue(const Value& value) {
    if (auto b = value.asBoolean()) return *b;
    if (auto i = value.asInteger()) return *i != 0;
    if (auto r = value.asReal()) return *r != 0.0;
    if (auto s = value.asString()) return stringBoolValue(*s);
    return false;
}

bool UserDefaultsSuite::boolForKey(std::string_view key) {
    auto value = objectForKey(key);
    return value && boolValue(*value);
}

std::int64_t UserDefaultsSuite::integerForKey(std::string_view key) {
    auto value = objectForKey(key);
    if (!value) return 0;
    if (auto i = value->asInteger()) return *i;
    if (auto b = value->asBoolean()) return *b ? 1 : 0;
    if (auto r = value->asReal()) {
        // NaN and out-of-range reals are handled first because casting them to an integer is
        // undefined.
        if (std::isnan(*r)) return 0;
        constexpr auto lo = static_cast<double>(std::numeric_limits<std::int64_t>::min());
        // The largest 64-bit integer has no exact double and rounds up to 2^63, so the test below
        // must be >= to keep 2^63 from the cast.
        constexpr auto hi = static_cast<double>(std::numeric_limits<std::int64_t>::max());
        if (*r <= lo) return std::numeric_limits<std::int64_t>::min();
        if (*r >= hi) return std::numeric_limits<std::int64_t>::max();
        return static_cast<std::int64_t>(*r);
    }
    if (auto s = value->asString()) {
        std::string_view text = *s;
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
            text.remove_prefix(1);
        }
        // from_chars accepts a minus sign but no plus.
        if (!text.empty() && text.front() == '+') text.remove_prefix(1);
        std::int64_t parsed = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        (void)end;
        // Trailing text is ignored, so "42px" gives 42; text without a leading number, or one too
        // large for 64 bits, gives 0.
        return error == std::errc() ? parsed : 0;
    }
    return 0;
}

void UserDefaultsSuite::setInteger(std::string_view key, std::int64_t value) { setObject(key, Value(value)); }

}  // namespace platform

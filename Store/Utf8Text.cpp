#include "Store/Utf8Text.h"

#include <unicode/utf8.h>

#include <cstdint>
#include <limits>

namespace store {

namespace {

// ICU takes 32-bit lengths, as a property list does for its text.
constexpr std::size_t kLongest = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

}  // namespace

bool isCarriableText(std::string_view text) {
    if (text.size() > kLongest) return false;
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 codePoint = 0;
        U8_NEXT(text.data(), i, length, codePoint);
        if (codePoint <= 0) return false;  // ill-formed (negative) or NUL
    }
    return true;
}

std::string carriableText(std::string_view text) {
    if (isCarriableText(text)) return std::string(text);
    // Beyond what any property list holds: nothing of it can be carried.
    if (text.size() > kLongest) return "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size() + 8);
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 codePoint = 0;
        U8_NEXT(text.data(), i, length, codePoint);
        if (codePoint > 0) {
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        } else {
            // One replacement per byte, so that each stray byte stays visible where it stood.
            out += "\xEF\xBF\xBD";
            i = start + 1;
        }
    }
    return out;
}

}  // namespace store

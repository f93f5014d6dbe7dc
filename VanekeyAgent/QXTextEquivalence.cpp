#include "VanekeyAgent/QXTextEquivalence.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

bool isAscii(std::string_view text) {
    unsigned char seen = 0;
    for (char c : text) seen |= static_cast<unsigned char>(c);
    return seen < 0x80;
}

bool isWellFormedUtf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t offset = 0;
    while (offset < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, offset, length, c);
        if (c < 0) return false;
    }
    return true;
}

icu::StringPiece piece(std::string_view text) {
    return icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size()));
}

}  // namespace

bool QXTextEquivalence::areCanonicallyEquivalent(std::string_view first, std::string_view second) {
    if (first == second) return true;
    // ASCII is its own normal form, so unequal ASCII bytes are unequal text. This is the common
    // case of every click, and it stays a byte comparison.
    if (isAscii(first) && isAscii(second)) return false;
    // Longer texts would not fit ICU's 32-bit lengths; no interface text comes near that.
    constexpr auto kLongest = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    if (first.size() > kLongest || second.size() > kLongest) return false;
    if (!isWellFormedUtf8(first) || !isWellFormedUtf8(second)) return false;

    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || nfc == nullptr) return false;
    // Two texts already in normal form are equivalent only when their bytes are equal.
    const bool firstIsNormal = nfc->isNormalizedUTF8(piece(first), status) != 0;
    const bool secondIsNormal = nfc->isNormalizedUTF8(piece(second), status) != 0;
    if (U_FAILURE(status)) return false;
    if (firstIsNormal && secondIsNormal) return false;

    auto normalized = [&](std::string_view text, bool isNormal) {
        if (isNormal) return std::string(text);
        std::string out;
        icu::StringByteSink<std::string> sink(&out);
        nfc->normalizeUTF8(0, piece(text), sink, nullptr, status);
        return out;
    };
    const std::string firstNormal = normalized(first, firstIsNormal);
    const std::string secondNormal = normalized(second, secondIsNormal);
    return U_SUCCESS(status) && firstNormal == secondNormal;
}

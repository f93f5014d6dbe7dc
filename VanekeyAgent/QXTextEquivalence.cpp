#include "VanekeyAgent/QXTextEquivalence.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace {

bool isAscii(std::string_view text) {
    // A word at a time, the last one overlapping: ASCII is every byte without its high bit.
    constexpr std::uint64_t kHighBits = 0x8080808080808080u;
    const char* bytes = text.data();
    const std::size_t size = text.size();
    std::uint64_t seen = 0;
    if (size >= 8) {
        std::uint64_t word = 0;
        for (std::size_t i = 0; i + 8 < size; i += 8) {
            std::memcpy(&word, bytes + i, 8);
            seen |= word;
        }
        std::memcpy(&word, bytes + size - 8, 8);
        seen |= word;
    } else if (size >= 4) {
        std::uint32_t word = 0;
        std::memcpy(&word, bytes, 4);
        seen |= word;
        std::memcpy(&word, bytes + size - 4, 4);
        seen |= word;
    } else {
        for (std::size_t i = 0; i < size; ++i) seen |= static_cast<unsigned char>(bytes[i]);
    }
    return (seen & kHighBits) == 0;
}

// Longer texts would not fit ICU's 32-bit lengths; no interface text comes near that.
constexpr auto kLongest = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

bool isWellFormedUtf8(std::string_view text) {
    // ICU's conversion, measuring only: without a substitute it refuses ill-formed input.
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<std::int32_t>(text.size()), &status);
    return status != U_INVALID_CHAR_FOUND && status != U_ILLEGAL_ARGUMENT_ERROR;
}

const icu::Normalizer2* composition() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? nfc : nullptr;
}

icu::StringPiece piece(std::string_view text) {
    return icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size()));
}

// Kept out of line, so that the scans before it need no frame for the normalizer's objects.
[[gnu::noinline]] bool areEquivalentUnicode(std::string_view first, std::string_view second) {
    if (first.size() > kLongest || second.size() > kLongest) return false;
    if (!isWellFormedUtf8(first) || !isWellFormedUtf8(second)) return false;

    const icu::Normalizer2* nfc = composition();
    if (nfc == nullptr) return false;
    UErrorCode status = U_ZERO_ERROR;
    // Two texts already in normal form are equivalent only when their bytes are equal.
    const bool firstIsNormal = nfc->isNormalizedUTF8(piece(first), status) != 0;
    const bool secondIsNormal = nfc->isNormalizedUTF8(piece(second), status) != 0;
    if (U_FAILURE(status)) return false;
    if (firstIsNormal && secondIsNormal) return false;

    // Only the side that is not in normal form is normalized; the other is compared as it is.
    std::string firstBuffer;
    std::string secondBuffer;
    auto normalForm = [&](std::string_view text, bool isNormal, std::string& buffer) -> std::string_view {
        if (isNormal) return text;
        icu::StringByteSink<std::string> sink(&buffer);
        nfc->normalizeUTF8(0, piece(text), sink, nullptr, status);
        return buffer;
    };
    const std::string_view firstNormal = normalForm(first, firstIsNormal, firstBuffer);
    const std::string_view secondNormal = normalForm(second, secondIsNormal, secondBuffer);
    return U_SUCCESS(status) && firstNormal == secondNormal;
}

}  // namespace

bool QXTextEquivalence::areUnequalBytesEquivalent(std::string_view first, std::string_view second) {
    // ASCII is its own normal form, so unequal ASCII bytes are unequal text: the other common
    // case, still no more than a scan of the bytes.
    if (isAscii(first) && isAscii(second)) return false;
    return areEquivalentUnicode(first, second);
}

std::optional<std::string> QXTextEquivalence::canonicalFormIfOther(std::string_view text) {
    if (isAscii(text) || text.size() > kLongest || !isWellFormedUtf8(text)) return std::nullopt;
    const icu::Normalizer2* nfc = composition();
    if (nfc == nullptr) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    if (nfc->isNormalizedUTF8(piece(text), status) != 0 || U_FAILURE(status)) return std::nullopt;
    std::string normal;
    icu::StringByteSink<std::string> sink(&normal);
    nfc->normalizeUTF8(0, piece(text), sink, nullptr, status);
    if (U_FAILURE(status)) return std::nullopt;
    return normal;
}

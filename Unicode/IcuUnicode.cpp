#include "Unicode/IcuUnicode.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <limits>
#include <string>

namespace unicode {

namespace {

// Longer texts would not fit ICU's 32-bit lengths; no interface text comes near that.
constexpr auto kLongest = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

bool isWellFormedUtf8(std::string_view text) {
    if (text.size() > kLongest) return false;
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

}  // namespace

bool IcuUnicode::areCanonicallyEquivalent(std::string_view first, std::string_view second) {
    if (first == second) return isWellFormedUtf8(first);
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

std::optional<std::string> IcuUnicode::canonicalComposition(std::string_view text) {
    if (!isWellFormedUtf8(text)) return std::nullopt;
    const icu::Normalizer2* nfc = composition();
    if (nfc == nullptr) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    if (nfc->isNormalizedUTF8(piece(text), status) != 0 && U_SUCCESS(status)) return std::string(text);
    status = U_ZERO_ERROR;
    std::string normal;
    icu::StringByteSink<std::string> sink(&normal);
    nfc->normalizeUTF8(0, piece(text), sink, nullptr, status);
    if (U_FAILURE(status)) return std::nullopt;
    return normal;
}

}  // namespace unicode

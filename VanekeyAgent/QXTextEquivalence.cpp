#include "VanekeyAgent/QXTextEquivalence.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "Platform/Unicode.h"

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

}  // namespace

bool QXTextEquivalence::areUnequalBytesEquivalent(std::string_view first, std::string_view second) {
    // ASCII is its own normal form, so unequal ASCII bytes are unequal text: the other common
    // case, still no more than a scan of the bytes, and no call into the platform.
    if (isAscii(first) && isAscii(second)) return false;
    return platform::unicode().areCanonicallyEquivalent(first, second);
}

std::optional<std::string> QXTextEquivalence::canonicalFormIfOther(std::string_view text) {
    if (isAscii(text)) return std::nullopt;
    std::optional<std::string> form = platform::unicode().canonicalComposition(text);
    if (!form || *form == text) return std::nullopt;
    return form;
}

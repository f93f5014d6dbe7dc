// Equality of text as location matching means it: canonical equivalence of Unicode text, exact
// and case-sensitive, no trimming. Stateless; any queue.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

class QXTextEquivalence {
public:
    // Whether the two UTF-8 texts are canonically equivalent ("Cafe\u0301" and "Café" are).
    // Text that is not well-formed UTF-8 has no canonical form and equals only its own bytes.
    static bool areCanonicallyEquivalent(std::string_view first, std::string_view second) {
        // Equal bytes are equal text; this, the common case of every click, stays inline.
        if (first.size() == second.size() && areBytesEqual(first.data(), second.data(), first.size())) return true;
        return areUnequalBytesEquivalent(first, second);
    }

    // The form that every text equivalent to this one shares, absent when it is the text
    // itself (ASCII, text in normal form, text that is not well-formed UTF-8): two texts are
    // equivalent exactly when their forms have equal bytes, so the form can key a lookup.
    static std::optional<std::string> canonicalFormIfOther(std::string_view text);

private:
    // Interface texts are mostly short: up to sixteen bytes take two overlapping word loads
    // per side instead of a call.
    static bool areBytesEqual(const char* first, const char* second, std::size_t size) {
        if (size >= 8 && size <= 16) {
            return load<std::uint64_t>(first) == load<std::uint64_t>(second) &&
                   load<std::uint64_t>(first + size - 8) == load<std::uint64_t>(second + size - 8);
        }
        if (size >= 4 && size < 8) {
            return load<std::uint32_t>(first) == load<std::uint32_t>(second) &&
                   load<std::uint32_t>(first + size - 4) == load<std::uint32_t>(second + size - 4);
        }
        if (size < 4) {
            return size == 0 || (first[0] == second[0] && first[size / 2] == second[size / 2] &&
                                 first[size - 1] == second[size - 1]);
        }
        return std::memcmp(first, second, size) == 0;
    }

    template <typename Word>
    static Word load(const char* bytes) {
        Word word;
        std::memcpy(&word, bytes, sizeof word);
        return word;
    }

    static bool areUnequalBytesEquivalent(std::string_view first, std::string_view second);
};

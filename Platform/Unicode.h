// Unicode text as the platform compares it: canonical equivalence and the composed normal form
// of UTF-8 text. Stateless; any queue.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

class Unicode {
public:
    virtual ~Unicode() = default;
    // CFStringCompare(first, second, kCFCompareNonliteral) == kCFCompareEqualTo, the strings
    // made from the bytes with CFStringCreateWithBytes (UTF-8): whether the texts are canonically
    // equivalent ("Cafe\u0301" and "Café" are). False when either is not well-formed UTF-8.
    virtual bool areCanonicallyEquivalent(std::string_view first, std::string_view second) = 0;
    // CFStringNormalize(kCFStringNormalizationFormC) on such a string, as UTF-8: the form that
    // every text equivalent to this one shares. Absent when the text is not well-formed UTF-8.
    virtual std::optional<std::string> canonicalComposition(std::string_view text) = 0;
};

Unicode& unicode();

}  // namespace platform

// Equality of text as location matching means it: canonical equivalence of Unicode text, exact
// and case-sensitive, no trimming. Stateless; any queue.
#pragma once

#include <string_view>

class QXTextEquivalence {
public:
    // Whether the two UTF-8 texts are canonically equivalent ("Cafe\u0301" and "Café" are).
    // Text that is not well-formed UTF-8 has no canonical form and equals only its own bytes.
    static bool areCanonicallyEquivalent(std::string_view first, std::string_view second);
};

// The Unicode family over ICU, for the desktops that are not macOS (the simulated one, Linux).
// Stateless; any queue.
#pragma once

#include "Platform/Unicode.h"

namespace unicode {

class IcuUnicode final : public platform::Unicode {
public:
    bool areCanonicallyEquivalent(std::string_view first, std::string_view second) override;
    std::optional<std::string> canonicalComposition(std::string_view text) override;
};

}  // namespace unicode

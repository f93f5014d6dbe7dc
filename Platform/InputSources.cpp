#include "Platform/InputSources.h"

namespace platform {

const std::string* InputSources::currentInputSourceID() {
    const InputSourceRef source = currentKeyboardInputSource();
    const std::optional<Value> property = source ? this->property(source, inputsource::identifier) : std::nullopt;
    const std::optional<std::string_view> text = property ? property->asString() : std::nullopt;
    if (!text) return nullptr;
    auto known = identifiers_.find(*text);
    if (known == identifiers_.end()) known = identifiers_.emplace(*text).first;
    return &*known;
}

}  // namespace platform

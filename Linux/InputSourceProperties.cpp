#include "Linux/InputSourceProperties.h"

namespace linuxdesktop {

std::optional<platform::Value> inputMethodProperty(const InputMethodFacts& facts, std::string_view propertyName) {
    if (propertyName == kInputSourceIDProperty) return platform::Value(facts.identifier);
    if (propertyName == "TISPropertyLocalizedName") {
        if (facts.name.empty()) return std::nullopt;
        return platform::Value(facts.name);
    }
    if (propertyName == "TISPropertyInputSourceType") {
        return platform::Value(facts.isKeyboardLayout ? "TISTypeKeyboardLayout"
                                                      : "TISTypeKeyboardInputMethodWithoutModes");
    }
    if (propertyName == "TISPropertyInputSourceCategory") return platform::Value("TISCategoryKeyboardInputSource");
    if (propertyName == "TISPropertyInputSourceLanguages") {
        if (facts.language.empty()) return platform::Value(platform::Array{});
        return platform::Value(platform::Array{platform::Value(facts.language)});
    }
    if (propertyName == "TISPropertyInputSourceIsEnabled") return platform::Value(facts.isEnabled);
    if (propertyName == "TISPropertyInputSourceIsSelectCapable" ||
        propertyName == "TISPropertyInputSourceIsEnableCapable") {
        return platform::Value(true);
    }
    return std::nullopt;
}

}  // namespace linuxdesktop

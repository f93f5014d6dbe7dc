#include "VanekeyAgent/QXAXUIElementManager.h"

#include <optional>

platform::ElementRef QXAXUIElementManager::focusedElement() {
    auto& accessibility = platform::accessibility();
    std::optional<platform::AttributeValue> value =
        accessibility.copyAttributeValue(accessibility.systemWideElement(), "AXFocusedUIElement");
    if (!value) return nullptr;
    // An application may answer with something that is not an element; that is no focus.
    const platform::ElementRef* element = value->asElement();
    return element ? *element : nullptr;
}

// The accessibility interface: process trust, the system-wide element and attribute values.
// Any queue; each call may wait on the application that owns the element.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/Geometry.h"
#include "Platform/Observation.h"

namespace platform {

// An owning handle to one accessibility element (AXUIElementRef).
class Element {
public:
    virtual ~Element() = default;
};
using ElementRef = std::shared_ptr<const Element>;

// A value of a type the contract does not model (a URL, a range, an attributed string...).
struct OtherAttributeValue {
    std::string typeName;
    bool operator==(const OtherAttributeValue&) const = default;
};

// A copied attribute value: any of the types an application may answer with.
struct AttributeValue {
    std::variant<std::string, double, bool, Point, Size, ElementRef, std::vector<AttributeValue>, OtherAttributeValue>
        value;

    const std::string* asString() const { return std::get_if<std::string>(&value); }
    const ElementRef* asElement() const { return std::get_if<ElementRef>(&value); }
};

// The attribute names a backend answers to (the platform's kAX...Attribute), and the role and
// subrole values it translates its own roles to.
namespace ax {
inline constexpr std::string_view role = "AXRole";
inline constexpr std::string_view subrole = "AXSubrole";
inline constexpr std::string_view roleDescription = "AXRoleDescription";
inline constexpr std::string_view title = "AXTitle";
inline constexpr std::string_view description = "AXDescription";
inline constexpr std::string_view placeholderValue = "AXPlaceholderValue";
inline constexpr std::string_view help = "AXHelp";
inline constexpr std::string_view identifier = "AXIdentifier";
inline constexpr std::string_view parent = "AXParent";
inline constexpr std::string_view window = "AXWindow";
inline constexpr std::string_view topLevelUIElement = "AXTopLevelUIElement";
inline constexpr std::string_view children = "AXChildren";
inline constexpr std::string_view enabled = "AXEnabled";
inline constexpr std::string_view focused = "AXFocused";
inline constexpr std::string_view position = "AXPosition";
inline constexpr std::string_view size = "AXSize";
inline constexpr std::string_view focusedUIElement = "AXFocusedUIElement";
inline constexpr std::string_view focusedApplication = "AXFocusedApplication";
}  // namespace ax

class Accessibility {
public:
    virtual ~Accessibility() = default;
    // AXIsProcessTrusted, without a prompt.
    virtual bool isProcessTrusted() = 0;
    // AXUIElementCreateSystemWide.
    virtual ElementRef systemWideElement() = 0;
    // AXUIElementCopyAttributeValue; absent on any error (no trust, no such attribute, a null
    // element). The error code is not part of the contract: the agent never looks at it.
    virtual std::optional<AttributeValue> copyAttributeValue(const ElementRef& element, std::string_view attribute) = 0;
    // An AXObserver of kAXFocusedUIElementChangedNotification on the frontmost application: the
    // handler runs on the main queue when the keyboard focus moves to another element of it,
    // once the system-wide focused element reads as the new one. A change that comes with
    // another application's activation may or may not be told as well (the workspace tells of
    // that). Subscribe and end on the main queue; null when it cannot be made.
    [[nodiscard]] virtual ObservationRef observeFocusedElement(std::function<void()> handler) = 0;
};

Accessibility& accessibility();

}  // namespace platform

// The accessibility interface of the Linux desktop over AT-SPI 2: trust is the accessibility
// bus being enabled, the focused element comes from AT-SPI's focus events, and attributes are
// AT-SPI's roles, names and object attributes under the AX names the agent asks for.
// Main queue: libatspi is not thread-safe and hears its events on the main context; calls from
// other queues are serialised by a lock but race with that event handling.
#pragma once

#include <atspi/atspi.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Accessibility.h"

namespace linuxdesktop {

// What AX role and subrole an AT-SPI role stands for ("AXTextField", "AXSecureTextField"); an
// AT-SPI role without counterpart keeps AT-SPI's own name ("tree item"), so that two such
// roles stay apart. `isMultiLine` is the element's multi-line state (a text is a text area).
struct AxRole {
    std::string role;
    std::optional<std::string> subrole;
    bool operator==(const AxRole&) const = default;
};
AxRole axRoleOfAtspi(int atspiRole, bool isMultiLine);

class AtspiAccessibility : public platform::Accessibility {
public:
    // Each AT-SPI call waits at most this long for the application that owns the element.
    static constexpr std::chrono::milliseconds callTimeout{200};

    // Connects to the accessibility bus and listens to focus events on the main context.
    AtspiAccessibility();
    ~AtspiAccessibility() override;
    AtspiAccessibility(const AtspiAccessibility&) = delete;
    AtspiAccessibility& operator=(const AtspiAccessibility&) = delete;

    // Absent when the accessibility bus is there; otherwise what is missing and what to install
    // or start. Any thread.
    static std::optional<std::string> probe();

    // org.a11y.Status IsEnabled on the session bus: applications expose their trees only then.
    bool isProcessTrusted() override;
    platform::ElementRef systemWideElement() override;
    std::optional<platform::AttributeValue> copyAttributeValue(const platform::ElementRef& element,
                                                               std::string_view attribute) override;

    // The element that took the focus last, as the focus events said (null for none).
    platform::ElementRef focusedElement();

    class AtspiElement;

private:
    static void onFocusEvent(AtspiEvent* event, void* self);
    void registerListeners();
    void noteFailure(const char* what, const void* error);
    void noteSuccess();
    std::optional<platform::AttributeValue> systemWideAttribute(std::string_view attribute);
    std::optional<platform::AttributeValue> elementAttribute(AtspiAccessible* accessible, std::string_view attribute);
    platform::ElementRef wrap(AtspiAccessible* accessible);
    AtspiAccessible* searchFocus();

    std::recursive_mutex mutex_;
    AtspiEventListener* listener_ = nullptr;
    AtspiAccessible* focused_ = nullptr;
    platform::ElementRef systemWide_;
    // Trust as last read, and when: attribute reads use it for a moment instead of asking.
    std::optional<bool> trust_;
    std::chrono::steady_clock::time_point trustReadAt_{};
    bool reportedGone_ = false;
};

}  // namespace linuxdesktop

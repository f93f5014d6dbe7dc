// The accessibility interface of the Linux desktop over AT-SPI 2's bus protocol: trust is the
// accessibility bus being enabled, the focused element comes from the applications' focus
// events, and attributes are AT-SPI's roles, names and object attributes under the AX names the
// agent asks for. Spoken over GDBus rather than libatspi, which keeps its first bus for the
// process's life: a restarted accessibility bus is joined again here.
// Main queue: focus events arrive on the main context. Attribute reads are GDBus calls, which
// any queue may make; the state they share is behind a lock.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Accessibility.h"
#include "Platform/ObserverList.h"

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
    // Each call waits at most this long for the application that owns the element.
    static constexpr std::chrono::milliseconds callTimeout{200};

    // Joins the accessibility bus and listens to focus events on the main context. The bus's
    // launcher (org.a11y.Bus) is watched there: when it leaves the session bus, or the
    // accessibility bus closes, that is said once; when it is back, the bus is joined again and
    // the focus heard again. A registry that leaves is started again and told our focus listener.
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

    // Told when an element of any application takes the focus (the focus events above): the
    // frontmost application's as it moves, and the one an application coming forward focuses.
    platform::ObservationRef observeFocusedElement(std::function<void()> handler) override;

    // The element that took the focus last, as the focus events said (null for none).
    platform::ElementRef focusedElement();

    class AtspiElement;

private:
    struct Reference {
        std::string busName;
        std::string path;
        bool operator==(const Reference&) const = default;
    };

    GDBusConnection* bus();
    void join();
    void leave();
    void launcherVanished();
    void launcherAppeared();
    void registerFocusListener(bool waitForAnswer);
    void onStateChanged(const char* sender, const char* path, GVariant* parameters);
    void reportGone(const char* what, const char* detail);
    void noteCallFailure(GDBusConnection* bus, const char* what, const GError* error);
    void noteSuccess();
    platform::ElementRef wrap(GDBusConnection* bus, const Reference& reference);
    std::optional<Reference> searchFocus(GDBusConnection* connection);
    std::optional<platform::AttributeValue> systemWideAttribute(std::string_view attribute);
    std::optional<platform::AttributeValue> elementAttribute(const AtspiElement& element, std::string_view attribute);

    std::recursive_mutex mutex_;
    GDBusConnection* bus_ = nullptr;  // the accessibility bus, while joined
    unsigned focusSubscription_ = 0;
    unsigned registryWatch_ = 0;
    unsigned launcherWatch_ = 0;
    // The launcher left the session bus since we joined.
    bool isLauncherGone_ = false;
    std::chrono::steady_clock::time_point lastJoinAttempt_{};
    std::optional<Reference> focused_;
    platform::ElementRef systemWide_;
    // Trust as last read, and when: attribute reads use it for a moment instead of asking.
    std::optional<bool> trust_;
    std::chrono::steady_clock::time_point trustReadAt_{};
    bool reportedGone_ = false;
    // Told on the main context, where focus events arrive.
    platform::ObserverList<> focusObservers_{
        [](platform::Task task) { platform::mainQueue()->async(std::move(task)); }};
};

}  // namespace linuxdesktop

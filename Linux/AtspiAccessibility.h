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

#include "Linux/BusConnection.h"
#include "Linux/BusNameWatch.h"
#include "Linux/Problem.h"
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
    // A handshake with the accessibility bus, or a question to its launcher, at most this long.
    static constexpr std::chrono::milliseconds connectDeadline{1000};
    // The search for a focus that was in place before we joined reads at most this many
    // elements of the active window, for at most this long.
    static constexpr int maxSearchedElements = 500;
    static constexpr std::chrono::milliseconds maxSearchTime{300};

    // The accessibility bus found (AT_SPI_BUS_ADDRESS, else what its launcher on the session
    // bus answers) and joined within the deadline; or what is missing and what to install or
    // start. Iterates the main context while it waits; call on the main thread.
    static Result<std::unique_ptr<AtspiAccessibility>> connect(std::chrono::milliseconds deadline = connectDeadline);

    // Listens to focus events on `bus` on the main context. The bus's launcher (org.a11y.Bus) is
    // watched on the session bus: when it leaves, or the accessibility bus closes, that is said
    // once; when it is back, the bus is joined again (in the background, within the deadline)
    // and the focus heard again. A registry that leaves is started again and told our focus
    // listener.
    AtspiAccessibility(GDBusConnection* session, BusRef bus);
    ~AtspiAccessibility() override;
    AtspiAccessibility(const AtspiAccessibility&) = delete;
    AtspiAccessibility& operator=(const AtspiAccessibility&) = delete;

    // org.a11y.Status IsEnabled on the session bus: applications expose their trees only then.
    bool isProcessTrusted() override;
    platform::ElementRef systemWideElement() override;
    std::optional<platform::AttributeValue> copyAttributeValue(const platform::ElementRef& element,
                                                               std::string_view attribute) override;

    // Told when an element of any application takes the focus (the focus events above): the
    // frontmost application's as it moves, and the one an application coming forward focuses.
    platform::ObservationRef observeFocusedElement(std::function<void()> handler) override;

    // The element that took the focus last, as the focus events said; without one, the focused
    // element of the active window, searched; null when neither is known.
    platform::ElementRef focusedElement();

    class AtspiElement;
    struct AttributeReaders;

private:
    struct Reference {
        std::string busName;
        std::string path;
        bool operator==(const Reference&) const = default;
    };

    GDBusConnection* bus();
    void serve(BusRef bus);
    void join();
    void leave();
    void launcherVanished();
    void launcherAppeared();
    void registerFocusListener();
    void onStateChanged(const char* sender, const char* path, GVariant* parameters);
    void reportGone(const char* what, const char* detail);
    void noteCallFailure(GDBusConnection* bus, const char* what, const GError* error);
    void noteSuccess();
    static platform::ElementRef wrap(GDBusConnection* bus, const Reference& reference);
    std::optional<Reference> searchFocus(GDBusConnection* connection);
    std::optional<platform::AttributeValue> systemWideAttribute(std::string_view attribute);
    std::optional<platform::AttributeValue> elementAttribute(const AtspiElement& element, std::string_view attribute);

    std::recursive_mutex mutex_;
    GDBusConnection* session_;        // owned
    GDBusConnection* bus_ = nullptr;  // the accessibility bus, while joined
    unsigned focusSubscription_ = 0;
    std::unique_ptr<BusNameWatch> registryWatch_;
    std::unique_ptr<BusNameWatch> launcherWatch_;
    std::unique_ptr<BusOpening> opening_;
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

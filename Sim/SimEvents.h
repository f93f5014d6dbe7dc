// The simulated event system: the hardware (mouse buttons, modifier keys, the keyboard), the
// keyboard event taps that key events pass through before they reach the frontmost
// application, the global monitors that see copies of other applications' events, and
// synthetic mouse events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Events.h"
#include "Platform/TapChain.h"

namespace sim {

class Desktop;

// One key event as the keyboard sends it.
struct KeyStroke {
    std::uint16_t keyCode = 0;
    std::string characters;                   // what the key types, e.g. "!" for Shift-1
    std::string charactersIgnoringModifiers;  // as the platform gives it: Shift still applies
    std::uint64_t modifierFlags = 0;
    bool isARepeat = false;
    // False: the platform cannot make a key event of it (eventWithCGEvent: gives nothing).
    bool isConvertible = true;
};

// A key that reached an application, with the input source current when it arrived.
struct TypedKey {
    platform::Time time;
    std::optional<std::string> bundleIdentifier;  // the frontmost application; absent: none or none known
    std::string text;                             // the characters, or a shortcut such as "⌘L"
    std::uint16_t keyCode = 0;
    std::optional<std::string> inputSource;
};

// One step of a tap's end, with what held at that moment: how a test sees the order in which
// the tap's owner tore it down.
struct TapTeardownStep {
    enum class Kind { invalidated, released };
    Kind kind = Kind::released;
    bool isSourceOnMainRunLoop = false;
    bool isInvalidated = false;
    bool operator==(const TapTeardownStep&) const = default;
};

class SimEvents : public platform::Events {
public:
    explicit SimEvents(Desktop& desktop);

    [[nodiscard]] platform::ObservationRef addGlobalMonitor(
        std::uint64_t mask, std::function<void(const platform::MonitorEvent&)> handler) override;

    [[nodiscard]] platform::EventTapRef createEventTap(std::uint32_t location, std::uint32_t placement,
                                                       std::uint32_t options, std::uint64_t eventsOfInterest,
                                                       platform::TapCallback callback, void* userInfo) override;
    [[nodiscard]] platform::RunLoopSourceRef makeRunLoopSource(const platform::EventTapRef& tap,
                                                               std::int64_t order) override;
    void enableTap(const platform::EventTapRef& tap, bool enable) override;
    // As on the platform, every key still passes the tap; what the tap asked to hold is kept
    // for tests (heldKeysOfKeyTap).
    void setHeldKeys(const platform::EventTapRef& tap, std::span<const platform::HeldKey> keys) override;
    void invalidateTap(const platform::EventTapRef& tap) override;
    std::optional<platform::KeyView> keyView(const platform::TapEventRef& event) override;
    std::optional<platform::Point> pointerLocation() override;
    platform::TapEventRef makeMouseEvent(std::uint32_t type, platform::Point location, std::uint32_t button) override;
    void postEvent(std::uint32_t tapLocation, const platform::TapEventRef& event) override;

    // Hardware. Each event first reaches the application under the pointer (the frontmost);
    // copies go to global monitors afterwards, unless it went to the agent's own windows.
    void leftMouseDown();
    void leftMouseUp();
    void flagsChanged(std::uint64_t modifierFlags);
    // A left click as the hardware sends it; with Fn: Fn down, press, release, Fn up.
    void click(bool withFunctionKey);

    // A key press or release: through every enabled tap whose source the main run loop
    // services (each callback runs on the main queue and the event waits for it), then to the
    // frontmost application. With no such tap, the application gets it at once. A tap whose
    // answer comes later than the limit after the event reached it (a slow callback, or a
    // main thread busy with something else) is disabled and gets the timeout notice.
    void keyDown(const KeyStroke& stroke);
    void keyUp(const KeyStroke& stroke);
    // A tap event of a key, as the platform would hand it to a tap's callback.
    platform::TapEventRef makeKeyEvent(std::uint32_t type, const KeyStroke& stroke) const;

    // World: taps that take longer than this to answer an event are disabled by the platform
    // (about a second on macOS; the limit is not documented). The time is the scheduler's:
    // virtual in scenarios (blocking calls and busy queues count), real in the console.
    void setTapTimeout(platform::Duration limit) { tapTimeout_ = limit; }
    // World: the user's secure text entry disables every enabled tap.
    void disableTapsByUserInput();
    // World: the next tap creation or run-loop source gives nothing.
    void failNextTapCreation() { failNextTap_ = true; }
    void failNextRunLoopSource() { failNextSource_ = true; }
    void setPointerLocation(std::optional<platform::Point> location) { pointer_ = location; }

    // Taps that exist, and those that see key events now (enabled, source on the main loop).
    std::size_t tapCount() const;
    std::size_t activeKeyTapCount() const;
    // What the first tap that sees key-downs asked to hold; absent when it never said, or when
    // no tap sees key-downs.
    std::optional<std::vector<platform::HeldKey>> heldKeysOfKeyTap() const;
    const std::vector<TypedKey>& typedKeys() const { return typed_; }
    // Every invalidation and release of a tap, in order. A source keeps its tap, so a tap is
    // released only once no source of it is left.
    const std::vector<TapTeardownStep>& tapTeardown() const { return tapTeardown_; }

    std::uint64_t modifierFlags() const { return modifierFlags_; }
    // The masks of the monitors installed now, in the order they were added.
    std::vector<std::uint64_t> monitorMasks() const;
    // World: the next monitor installation fails.
    void failNextMonitorInstallation() { failNextMonitor_ = true; }
    // The agent process ended: its monitors and taps went with it.
    void endAgentProcess();

private:
    struct Monitor {
        std::uint64_t mask;
        std::function<void(const platform::MonitorEvent&)> handler;
    };

    class Tap;
    class TapSource;

    void deliverToMonitors(std::uint32_t type);
    void deliverKey(std::uint32_t type, const KeyStroke& stroke);
    void passThroughTaps(std::uint32_t type, platform::TapEventRef event, platform::Time arrival);
    void recordEnabled(const Tap& tap, bool enabled, std::string_view why);
    void deliverToApplication(std::uint32_t type, const platform::TapEventRef& event);
    void sendNotice(const std::shared_ptr<Tap>& tap, std::uint32_t notice);

    std::vector<std::shared_ptr<Monitor>> liveMonitors() const;

    Desktop& desktop_;
    // Each monitor is owned by its handle; a handle that outlives this object finds it gone.
    std::vector<std::weak_ptr<Monitor>> monitors_;
    // Handles and taps that outlive this object find it gone through this.
    std::shared_ptr<SimEvents*> self_ = std::make_shared<SimEvents*>(this);
    std::uint64_t modifierFlags_ = 0;
    bool failNextMonitor_ = false;
    platform::TapChain chain_;
    std::size_t tapsMade_ = 0;
    platform::Duration tapTimeout_ = platform::seconds(1.0);
    bool failNextTap_ = false;
    bool failNextSource_ = false;
    std::optional<platform::Point> pointer_ = platform::Point{720, 450};
    std::vector<TypedKey> typed_;
    std::vector<TapTeardownStep> tapTeardown_;
};

}  // namespace sim

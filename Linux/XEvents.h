// The desktop-wide events of an X11 session: the keyboard tap over XInput 2 (raw key events
// for every key, a synchronous passive grab for the keys a tap may hold back), the global
// monitor of mouse buttons and modifier changes, and synthetic mouse events over XTest. The X
// reader (Linux/XReader.h) reads and holds the grabs; what it reads comes here on the main
// queue, where the tap chain and the monitors run.
// Queues as the contract: the global monitor on the main queue; taps, their sources, enabling
// and invalidating from any queue; key views, the pointer and synthetic events from any queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Linux/XKeyCodes.h"
#include "Linux/XReader.h"
#include "Platform/Dispatch.h"
#include "Platform/Events.h"

namespace linuxdesktop {

struct XEventsOptions {
    // The X modifier that stands for Fn (no Fn key reaches X): Super by default.
    unsigned functionModifierMask = kXMod4Mask;
    // A tap that answers an event later than this after it arrived is disabled and told so,
    // as macOS does after about a second.
    std::chrono::milliseconds tapTimeout{1000};
};

class XEvents : public platform::Events {
public:
    // Opens its own connections to the X server named by DISPLAY (or `display`); without one,
    // no tap or monitor is given. What the reader reads runs on `mainQueue`.
    explicit XEvents(platform::QueueRef mainQueue, XEventsOptions options = {},
                     const std::optional<std::string>& display = std::nullopt);
    ~XEvents() override;
    XEvents(const XEvents&) = delete;
    XEvents& operator=(const XEvents&) = delete;

    // Absent when the X server has what this family needs (XInput 2.2, XTest, XKB); otherwise
    // what is missing. Any thread; opens and closes one connection.
    static std::optional<std::string> probe(const std::optional<std::string>& display = std::nullopt);

    platform::ObservationRef addGlobalMonitor(std::uint64_t mask,
                                              std::function<void(const platform::MonitorEvent&)> handler) override;
    // X needs no trust to grab keys: a tap is refused only without a connection or callback.
    platform::EventTapRef createEventTap(std::uint32_t location, std::uint32_t placement, std::uint32_t options,
                                         std::uint64_t eventsOfInterest, platform::TapCallback callback,
                                         void* userInfo) override;
    // A LoopSource: it delivers while attached to the main run loop, and gives nothing on
    // another run loop.
    platform::RunLoopSourceRef makeRunLoopSource(const platform::EventTapRef& tap, std::int64_t order) override;
    void enableTap(const platform::EventTapRef& tap, bool enable) override;
    // The keys grabbed (synchronously, replayed after the callback) while the tap sees
    // key-downs; a tap never told holds none. Every other key reaches its application at once
    // and the tap hears of it afterwards.
    void setHeldKeys(const platform::EventTapRef& tap, std::span<const platform::HeldKey> keys) override;
    void invalidateTap(const platform::EventTapRef& tap) override;
    std::optional<platform::KeyView> keyView(const platform::TapEventRef& event) override;
    std::optional<platform::Point> pointerLocation() override;
    platform::TapEventRef makeMouseEvent(std::uint32_t type, platform::Point location, std::uint32_t button) override;
    void postEvent(std::uint32_t tapLocation, const platform::TapEventRef& event) override;

    // Whether a tap sees key-downs now (valid, enabled, its source on the main run loop).
    bool isKeyTapArmed() const;
    // Whether keys are grabbed now (a tap that sees key-downs holds some); the reader applies
    // a change shortly after it is asked.
    bool areKeysGrabbed() const;
    // The virtual key codes another client grabs, so that their presses are not held back.
    std::vector<std::uint16_t> refusedKeys() const;
    // The last held keys' timings, newest last (at most 64 are kept). Any thread.
    std::vector<HeldKeyTiming> heldKeyTimings() const;
    // Whether a tap's callback for a key event that is not held back runs now (its answer
    // cannot change what the key does). Any thread; meant for the main queue, where it runs.
    bool isRunningUnheldKeyCallback() const;
    // The configured Fn modifier.
    unsigned functionModifierMask() const { return options_.functionModifierMask; }

    class Tap;
    class TapSource;
    struct Core;
    struct SideConnection;

private:
    XEventsOptions options_;
    std::shared_ptr<Core> core_;
    std::unique_ptr<SideConnection> side_;
};

}  // namespace linuxdesktop

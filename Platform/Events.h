// Desktop-wide events: the global monitor for other applications' mouse and modifier events,
// the keyboard event tap and its owner, and synthetic mouse events. Event types, masks, flags
// and key codes are the platform's raw numbers (Platform/EventCodes.h).
// Queues: the global monitor (adding it, and destroying its handle) is main queue only; taps,
// their run-loop sources, enabling and invalidating may be used from any queue (the tap's
// callback runs on the run loop its source is added to); key views, the pointer location and
// synthetic events from any queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Platform/EventCodes.h"
#include "Platform/Geometry.h"
#include "Platform/Observation.h"
#include "Platform/RunLoop.h"

namespace platform {

// What a global-monitor handler sees of an NSEvent: a copy, after the fact.
struct MonitorEvent {
    std::uint32_t type = 0;           // NSEventType
    std::uint64_t modifierFlags = 0;  // NSEventModifierFlags
    bool operator==(const MonitorEvent&) const = default;
};

// A Core Graphics event (CGEventRef). Handles are shared; a tap callback passes on the one it
// received to leave the event unchanged.
class TapEvent {
public:
    virtual ~TapEvent() = default;
};
using TapEventRef = std::shared_ptr<TapEvent>;

// An event-tap machine port (CFMachPortRef from CGEventTapCreate).
class EventTap {
public:
    virtual ~EventTap() = default;
};
using EventTapRef = std::shared_ptr<EventTap>;

using TapProxy = const void*;
// CGEventTapCallBack: give back the event to let it travel on, or null to drop it.
using TapCallback = TapEventRef (*)(TapProxy proxy, std::uint32_t type, const TapEventRef& event, void* userInfo);

// What NSEvent eventWithCGEvent: gives of a key event.
struct KeyView {
    std::uint16_t keyCode = 0;
    std::string charactersIgnoringModifiers;
    bool isARepeat = false;
    std::uint64_t modifierFlags = 0;
    bool operator==(const KeyView&) const = default;
};

// A key press a tap's callback may hold back before it travels on: the key, with every one of
// requiredFlags and none of excludedFlags (NSEventModifierFlags) among its modifiers.
struct HeldKey {
    std::uint16_t keyCode = 0;
    std::uint64_t requiredFlags = 0;
    std::uint64_t excludedFlags = 0;
    bool holds(std::uint16_t code, std::uint64_t modifierFlags) const {
        return code == keyCode && (modifierFlags & requiredFlags) == requiredFlags &&
               (modifierFlags & excludedFlags) == 0;
    }
    bool operator==(const HeldKey&) const = default;
};

class Events {
public:
    virtual ~Events() = default;
    // addGlobalMonitorForEventsMatchingMask:handler: (mask: bit n for event type n). The
    // handler runs on the main queue with copies of events sent to other applications; it
    // cannot change or swallow them. Null when the monitor cannot be installed; destroying the
    // handle removes the monitor (main queue), and no copy reaches the handler after that.
    [[nodiscard]] virtual ObservationRef addGlobalMonitor(std::uint64_t mask,
                                                          std::function<void(const MonitorEvent&)> handler) = 0;

    // CGEventTapCreate; null when refused (an active tap needs accessibility trust).
    [[nodiscard]] virtual EventTapRef createEventTap(std::uint32_t location, std::uint32_t placement,
                                                     std::uint32_t options, std::uint64_t eventsOfInterest,
                                                     TapCallback callback, void* userInfo) = 0;
    // CFMachPortCreateRunLoopSource; null when the platform gives none.
    [[nodiscard]] virtual RunLoopSourceRef makeRunLoopSource(const EventTapRef& tap, std::int64_t order) = 0;
    // CGEventTapEnable.
    virtual void enableTap(const EventTapRef& tap, bool enable) = 0;
    // Which key-downs the tap's callback may change, drop or delay: the only ones whose answer
    // the key waits for. None: the tap holds no key back, and hears of every key afterwards.
    // On macOS every event passes the tap before it travels on, and this is a no-op; a backend
    // that can hold keys back only by grabbing them (X) grabs these and no other, and none
    // before it is told.
    virtual void setHeldKeys(const EventTapRef& tap, std::span<const HeldKey> keys) = 0;
    // CFMachPortInvalidate: the tap sees no event any more, whoever still holds it or its
    // source. Releasing the last handle alone does not end a tap whose source is on a run
    // loop: the source keeps its tap.
    virtual void invalidateTap(const EventTapRef& tap) = 0;
    // NSEvent eventWithCGEvent: and its key properties; absent when the event cannot be made
    // into a key event.
    virtual std::optional<KeyView> keyView(const TapEventRef& event) = 0;

    // CGEventCreate(NULL) and CGEventGetLocation: the pointer location, absent without event.
    virtual std::optional<Point> pointerLocation() = 0;
    // CGEventCreateMouseEvent with no source; null when not made.
    virtual TapEventRef makeMouseEvent(std::uint32_t type, Point location, std::uint32_t button) = 0;
    // CGEventPost at a tap location.
    virtual void postEvent(std::uint32_t tapLocation, const TapEventRef& event) = 0;
};

Events& events();

// The one owner of an event tap and its run-loop source. Not copyable; it tears down in a
// fixed order: the source leaves its run loop, the tap is invalidated, then both are
// released. Use it on the thread of the run loop it adds the source to, while the backend is
// installed.
class EventTapOwner {
public:
    EventTapOwner() = default;
    EventTapOwner(const EventTapOwner&) = delete;
    EventTapOwner& operator=(const EventTapOwner&) = delete;
    ~EventTapOwner();

    // Tears down what is owned, then CGEventTapCreate; false when the platform gives no tap.
    bool create(std::uint32_t location, std::uint32_t placement, std::uint32_t options, std::uint64_t eventsOfInterest,
                TapCallback callback, void* userInfo);
    // CFMachPortCreateRunLoopSource (order 0) for the owned tap, then CFRunLoopAddSource;
    // false without a tap or when the platform gives no source (the tap stays owned).
    bool addToRunLoop(RunLoop& runLoop, RunLoopMode mode);
    // CGEventTapEnable on the owned tap, if any.
    void setEnabled(bool enable);
    // The teardown; owning nothing afterwards. Nothing happens when nothing is owned.
    void reset();

    bool hasTap() const { return tap_ != nullptr; }
    bool isOnRunLoop() const { return source_ != nullptr; }
    const EventTapRef& tap() const { return tap_; }
    const RunLoopSourceRef& runLoopSource() const { return source_; }

private:
    EventTapRef tap_;
    RunLoopSourceRef source_;
    RunLoop* runLoop_ = nullptr;
    RunLoopMode mode_ = RunLoopMode::defaultMode;
};

}  // namespace platform

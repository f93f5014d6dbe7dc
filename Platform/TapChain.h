// The rules of the keyboard event taps, written once for every backend: the taps in the order
// events meet them, which taps see an event, each callback timed against the platform's limit,
// a listen-only tap's answer ignored, an event replaced or dropped by an active filter, and a
// tap disabled for a late answer. A backend makes its taps as ChainTaps, hands each event to
// pass() on the thread that runs the taps' callbacks, and delivers what comes out.
// Any thread: the chain keeps its taps' states under a lock of its own, never held while a
// callback runs (a callback may enable or invalidate taps).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Dispatch.h"
#include "Platform/Events.h"

namespace platform {

// A tap as its creator asked for it (CGEventTapCreate's arguments); the chain keeps whether it
// is enabled and valid. A backend adds what it needs to know where the tap's sources are.
class ChainTap : public EventTap {
public:
    ChainTap(std::uint32_t location, std::uint32_t options, std::uint64_t eventsOfInterest, TapCallback callback,
             void* userInfo)
        : location(location), options(options), mask(eventsOfInterest), callback(callback), userInfo(userInfo) {}

    // Whether the main run loop services one of the tap's sources now: a tap whose source is
    // elsewhere, or on no run loop, sees nothing.
    virtual bool isOnMainRunLoop() const = 0;
    bool isListenOnly() const { return options == kListenOnlyTapOption; }

    const std::uint32_t location;
    const std::uint32_t options;
    const std::uint64_t mask;
    const TapCallback callback;
    void* const userInfo;

private:
    friend class TapChain;
    bool isEnabled_ = true;  // guarded by the chain's lock
    bool isValid_ = true;
};

// What a backend tells the chain about one event's passage.
class TapPassage {
public:
    virtual ~TapPassage() = default;
    // The backend's clock: the one the event's arrival was read on.
    virtual Time now() = 0;
    // True once the event has gone on without the taps (a backend that stopped waiting for
    // them): a tap that has not answered yet missed it, and counts as late.
    virtual bool hasGoneOn() { return false; }
    // The chain disabled the tap for a late answer: the backend says so and sends the tap the
    // timeout notice (TapChain::notify) once the callbacks' thread is free again.
    virtual void disabledByTimeout(const std::shared_ptr<ChainTap>& tap, Duration waited) = 0;
};

class TapChain {
public:
    // kCGHeadInsertEventTap puts the tap first among those of its location, kCGTailAppendEventTap
    // last; locations are met in their order (the HID system's taps before the session's).
    void add(const std::shared_ptr<ChainTap>& tap, std::uint32_t placement);
    // CGEventTapEnable; true when the state changed (an invalid tap stays as it is).
    bool setEnabled(ChainTap& tap, bool enabled);
    // CFMachPortInvalidate; true when the tap was valid.
    bool invalidate(ChainTap& tap);
    void invalidateAll();
    // Forgets every tap: the process that made them ended, and its taps with it.
    void clear();
    bool isEnabled(const ChainTap& tap) const;
    bool isValid(const ChainTap& tap) const;

    // Whether the tap sees events of this type: valid, enabled, on the main run loop, and the
    // type in its mask.
    bool sees(const ChainTap& tap, std::uint32_t type) const;
    bool anySees(std::uint32_t type) const;
    std::size_t countSeeing(std::uint32_t type) const;
    // The taps that exist, in the order events meet them.
    std::vector<std::shared_ptr<ChainTap>> taps() const;

    // The event through every tap that sees it, in order. Each tap is timed from the moment
    // the event reached it (its arrival for the first, the previous answer for the next): the
    // time an event waited for the callbacks' thread counts as much as a callback's own. A tap
    // that answers later than the limit is disabled. An active tap's answer replaces the event,
    // or drops it when null; a listen-only tap's answer changes nothing. The event to deliver
    // comes back, or null when a tap dropped it.
    TapEventRef pass(std::uint32_t type, TapEventRef event, Time arrival, Duration limit, TapPassage& passage);

    // A notice (kTapDisabledByTimeout, kTapDisabledByUserInput) to the tap's callback, unless
    // the tap was invalidated meanwhile.
    void notify(const std::shared_ptr<ChainTap>& tap, std::uint32_t notice, const TapEventRef& event) const;

private:
    bool seesLocked(const ChainTap& tap, std::uint32_t type) const;

    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<ChainTap>> taps_;  // in the order events meet them
};

}  // namespace platform

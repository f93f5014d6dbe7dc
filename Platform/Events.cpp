/*
 * Implements the owner of one event tap: create() makes the tap, addToRunLoop() then attaches a
 * source for it, and reset() undoes both, also from the destructor and at the start of each
 * create().
 */
#include "Platform/Events.h"

#include "Platform/Backend.h"

namespace platform {

EventTapOwner::~EventTapOwner() { reset(); }

bool EventTapOwner::create(std::uint32_t location, std::uint32_t placement, std::uint32_t options,
                           std::uint64_t eventsOfInterest, TapCallback callback, void* userInfo) {
    reset();
    tap_ = events().createEventTap(location, placement, options, eventsOfInterest, callback, userInfo);
    return tap_ != nullptr;
}

bool EventTapOwner::addToRunLoop(RunLoop& runLoop, RunLoopMode mode) {
    if (!tap_) return false;
    source_ = events().makeRunLoopSource(tap_, 0);
    if (!source_) return false;
    runLoop.addSource(source_, mode);
    // Kept with the mode because reset() must take the source off the same loop and mode; the
    // pointer does not own the loop, which has to live until then.
    runLoop_ = &runLoop;
    mode_ = mode;
    return true;
}

void EventTapOwner::setEnabled(bool enable) {
    if (tap_) events().enableTap(tap_, enable);
}

void EventTapOwner::reset() {
    // Without a backend the services are gone, and with them anything there was to stop.
    if (hasBackend()) {
        if (source_ && runLoop_ != nullptr) runLoop_->removeSource(source_, mode_);
        if (tap_) events().invalidateTap(tap_);
    }
    runLoop_ = nullptr;
    source_.reset();
    tap_.reset();
}

}  // namespace platform

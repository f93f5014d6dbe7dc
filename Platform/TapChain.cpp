#include "Platform/TapChain.h"

#include <algorithm>
#include <utility>

namespace platform {

void TapChain::add(const std::shared_ptr<ChainTap>& tap, std::uint32_t placement) {
    std::lock_guard lock(mutex_);
    std::erase_if(taps_, [](const auto& weak) { return weak.expired(); });
    auto at = taps_.begin();
    for (; at != taps_.end(); ++at) {
        auto other = at->lock();
        const bool goesBefore =
            placement == kTailAppendEventTap ? other->location > tap->location : other->location >= tap->location;
        if (goesBefore) break;
    }
    taps_.insert(at, tap);
}

bool TapChain::setEnabled(ChainTap& tap, bool enabled) {
    std::lock_guard lock(mutex_);
    if (!tap.isValid_ || tap.isEnabled_ == enabled) return false;
    tap.isEnabled_ = enabled;
    return true;
}

bool TapChain::invalidate(ChainTap& tap) {
    std::lock_guard lock(mutex_);
    return std::exchange(tap.isValid_, false);
}

void TapChain::invalidateAll() {
    std::lock_guard lock(mutex_);
    for (const auto& weak : taps_) {
        if (auto tap = weak.lock()) tap->isValid_ = false;
    }
}

void TapChain::clear() {
    std::lock_guard lock(mutex_);
    taps_.clear();
}

bool TapChain::isEnabled(const ChainTap& tap) const {
    std::lock_guard lock(mutex_);
    return tap.isEnabled_;
}

bool TapChain::isValid(const ChainTap& tap) const {
    std::lock_guard lock(mutex_);
    return tap.isValid_;
}

bool TapChain::seesLocked(const ChainTap& tap, std::uint32_t type) const {
    return tap.isValid_ && tap.isEnabled_ && (tap.mask & eventMaskBit(type)) != 0 && tap.isOnMainRunLoop();
}

bool TapChain::sees(const ChainTap& tap, std::uint32_t type) const {
    std::lock_guard lock(mutex_);
    return seesLocked(tap, type);
}

bool TapChain::anySees(std::uint32_t type) const { return countSeeing(type) > 0; }

std::size_t TapChain::countSeeing(std::uint32_t type) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(taps_.begin(), taps_.end(), [&](const auto& weak) {
        auto tap = weak.lock();
        return tap && seesLocked(*tap, type);
    }));
}

std::vector<std::shared_ptr<ChainTap>> TapChain::taps() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<ChainTap>> live;
    live.reserve(taps_.size());
    for (const auto& weak : taps_) {
        if (auto tap = weak.lock()) live.push_back(std::move(tap));
    }
    return live;
}

TapEventRef TapChain::pass(std::uint32_t type, TapEventRef event, Time arrival, Duration limit, TapPassage& passage) {
    Time reached = arrival;
    for (const auto& tap : taps()) {
        if (!sees(*tap, type)) continue;
        if (passage.hasGoneOn()) {
            // The event went on without waiting any longer: this tap missed it.
            if (setEnabled(*tap, false)) passage.disabledByTimeout(tap, passage.now() - reached);
            continue;
        }
        TapEventRef answer = tap->callback(tap.get(), type, event, tap->userInfo);
        const Time answered = passage.now();
        if (answered - reached > limit && setEnabled(*tap, false)) passage.disabledByTimeout(tap, answered - reached);
        reached = answered;
        if (tap->isListenOnly()) continue;
        if (!answer) return nullptr;
        event = std::move(answer);
    }
    return event;
}

void TapChain::notify(const std::shared_ptr<ChainTap>& tap, std::uint32_t notice, const TapEventRef& event) const {
    if (!isValid(*tap)) return;
    (void)tap->callback(tap.get(), notice, event, tap->userInfo);
}

}  // namespace platform

/*
 * Simulates run loops on top of the desktop's scheduler. A repeating timer on the main loop has at
 * most one task posted, for its next deadline, and each fire arms the following one unless the
 * block invalidated the timer. Timers on background loops are held but post nothing. Sources are
 * only recorded, as pairs of source and mode, for later queries. SimRunLoops picks the loop for
 * the calling queue and makes background loops on first use.
 */
#include "Sim/SimRunLoops.h"

#include <algorithm>
#include <string>

#include "Sim/Desktop.h"
#include "Sim/SimDispatch.h"

namespace sim {

// A repeating run-loop timer. Its fires are main-queue tasks when it is on the main run loop;
// on a background run loop nothing ever runs it, as on the platform.
class SimRunLoop::Timer : public platform::RunLoopTimer, public std::enable_shared_from_this<Timer> {
public:
    Timer(Desktop& desktop, bool isMain, platform::Duration interval,
          std::function<void(platform::RunLoopTimer&)> block)
        : desktop_(desktop), isMain_(isMain), interval_(interval), block_(std::move(block)) {}

    // Kept out of the constructor because arm() needs weak_from_this(), which is empty until a
    // shared_ptr owns the timer.
    void start() {
        if (isMain_) arm(desktop_.now() + interval_);
    }

    void invalidate() override {
        if (isMain_) desktop_.requireMainQueue("NSTimer invalidate on the main run loop");
        if (!isValid_) return;
        isValid_ = false;
        if (pendingTask_ != 0) desktop_.scheduler().cancel(pendingTask_);
        pendingTask_ = 0;
        // When the block invalidates its own timer it is still running, so fire() releases it
        // after it returns; otherwise its captures go at once.
        if (!isFiring_) block_ = nullptr;
    }

    bool isValid() const override { return isValid_; }

private:
    void arm(platform::Time deadline) {
        // The queued task holds the timer weakly: once the loop and the callers let go, it finds
        // nothing to fire.
        std::weak_ptr<Timer> weak = weak_from_this();
        pendingTask_ = desktop_.scheduler().post(desktop_.dispatch().mainIdentity(), deadline, [weak, deadline] {
            if (auto self = weak.lock()) self->fire(deadline);
        });
    }

    void fire(platform::Time deadline) {
        // This task is already running, so an invalidate from the block must find no id to cancel.
        pendingTask_ = 0;
        if (!isValid_) return;
        auto keepAlive = shared_from_this();
        auto block = block_;
        isFiring_ = true;
        block(*this);
        isFiring_ = false;
        if (!isValid_) {
            block_ = nullptr;
            return;
        }
        // A run-loop timer skips the fires it missed and keeps its schedule.
        platform::Time next = deadline + interval_;
        platform::Time current = desktop_.now();
        // Moves on to the first deadline after the current time. With deadline 10, interval 2 and
        // now 16, next starts at 12, (16 - 12) / 2 + 1 gives 3 steps, and the timer is armed for
        // 18. The interval must not be zero.
        if (next <= current) next = next + interval_ * ((current - next) / interval_ + 1);
        arm(next);
    }

    Desktop& desktop_;
    bool isMain_;
    platform::Duration interval_;
    std::function<void(platform::RunLoopTimer&)> block_;
    bool isValid_ = true;
    bool isFiring_ = false;
    std::uint64_t pendingTask_ = 0;
};

SimRunLoop::SimRunLoop(Desktop& desktop, bool isMain) : desktop_(desktop), isMain_(isMain) {}

SimRunLoop::~SimRunLoop() = default;

void SimRunLoop::checkThread(std::string_view call) const {
    if (isMain_) desktop_.requireMainQueue(std::string(call) + " on the main run loop");
}

void SimRunLoop::addSource(const platform::RunLoopSourceRef& source, platform::RunLoopMode mode) {
    checkThread("CFRunLoopAddSource");
    // A source is held once per mode. Removing it from one mode leaves its entry for another, and
    // isServicing() still finds it.
    if (!source || containsSource(source, mode)) return;
    sources_.emplace_back(source, mode);
}

void SimRunLoop::removeSource(const platform::RunLoopSourceRef& source, platform::RunLoopMode mode) {
    checkThread("CFRunLoopRemoveSource");
    std::erase_if(sources_, [&](const auto& entry) { return entry.first == source && entry.second == mode; });
}

bool SimRunLoop::containsSource(const platform::RunLoopSourceRef& source, platform::RunLoopMode mode) const {
    return std::any_of(sources_.begin(), sources_.end(),
                       [&](const auto& entry) { return entry.first == source && entry.second == mode; });
}

bool SimRunLoop::isServicing(const platform::RunLoopSource* source) const {
    // The main run loop idles in the default mode; common-mode sources run there too.
    return std::any_of(sources_.begin(), sources_.end(),
                       [&](const auto& entry) { return entry.first.get() == source; });
}

platform::RunLoopTimerRef SimRunLoop::scheduleRepeatingTimer(platform::Duration interval,
                                                             std::function<void(platform::RunLoopTimer&)> block) {
    checkThread("scheduledTimerWithTimeInterval:repeats:block:");
    auto timer = std::make_shared<Timer>(desktop_, isMain_, interval, std::move(block));
    timer->start();
    // invalidate() leaves a timer in the list, so dead ones are swept here, at the next
    // scheduling; validTimerCount() skips them until then.
    std::erase_if(timers_, [](const auto& held) { return !held->isValid(); });
    timers_.push_back(timer);
    return timer;
}

std::size_t SimRunLoop::validTimerCount() const {
    return static_cast<std::size_t>(
        std::count_if(timers_.begin(), timers_.end(), [](const auto& timer) { return timer->isValid(); }));
}

void SimRunLoop::endProcess() {
    sources_.clear();
    timers_.clear();
}

// The main loop object survives, emptied, so references to it stay valid; references to background
// loops end here.
void SimRunLoops::endAgentProcess() {
    main_->endProcess();
    background_.clear();
}

SimRunLoops::SimRunLoops(Desktop& desktop) : desktop_(desktop), main_(std::make_unique<SimRunLoop>(desktop, true)) {}

SimRunLoops::~SimRunLoops() = default;

platform::RunLoop& SimRunLoops::currentRunLoop() {
    const QueueIdentity* current = desktop_.scheduler().currentQueue();
    if (current == nullptr || current->isMain) return *main_;
    auto& loop = background_[current->id];
    if (!loop) loop = std::make_unique<SimRunLoop>(desktop_, false);
    return *loop;
}

}  // namespace sim

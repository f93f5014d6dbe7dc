#include "Sim/SimDispatch.h"

#include <algorithm>
#include <array>

#include "Sim/Desktop.h"

namespace sim {

namespace {

class SimQueue : public platform::Queue {
public:
    SimQueue(Desktop& desktop, QueueIdentityRef identity) : desktop_(desktop), identity_(std::move(identity)) {}

    // The deadline is the present moment, read when the call is made, so immediate and delayed
    // work go through the same post.
    void async(platform::Task task) override { desktop_.scheduler().post(identity_, desktop_.now(), std::move(task)); }
    void asyncAfter(platform::Time deadline, platform::Task task) override {
        desktop_.scheduler().post(identity_, deadline, std::move(task));
    }
    std::string_view label() const override { return identity_->label; }
    bool isSerial() const override { return identity_->isSerial; }

    const QueueIdentityRef& identity() const { return identity_; }

private:
    Desktop& desktop_;
    QueueIdentityRef identity_;
};

// A dispatch timer: fires on a grid of start + k × interval. A fire that runs late (the queue
// was blocked) stands for every grid point it missed, as the platform coalesces them.
class SimTimerSource : public platform::TimerSource, public std::enable_shared_from_this<SimTimerSource> {
public:
    SimTimerSource(Desktop& desktop, QueueIdentityRef queue) : desktop_(desktop), queue_(std::move(queue)) {}

    // Before resume() this only stores the grid. On a resumed timer it arms at once, and arm()
    // drops a fire still pending from the earlier schedule.
    void schedule(platform::Time start, platform::Duration interval, platform::Duration leeway) override {
        (void)leeway;  // fires land exactly on their deadline in the simulation
        start_ = start;
        interval_ = interval;
        isScheduled_ = true;
        if (isResumed_) arm(start_);
    }

    // Ignored once cancelled, since the cancellation that would release the handler and whatever
    // it captured has already happened.
    void setEventHandler(platform::Task handler) override {
        if (!isCancelled_) handler_ = std::make_shared<platform::Task>(std::move(handler));
    }

    void resume() override {
        if (isResumed_ || isCancelled_) return;
        isResumed_ = true;
        if (isScheduled_) arm(start_);
    }

    void cancel() override {
        if (isCancelled_) return;
        isCancelled_ = true;
        if (pendingTask_ != 0) desktop_.scheduler().cancel(pendingTask_);
        pendingTask_ = 0;
        // The handler may be the caller; it is released once it has returned.
        if (!isFiring_) handler_.reset();
    }

    bool isCancelled() const override { return isCancelled_; }
    bool isActive() const { return isResumed_ && !isCancelled_; }

private:
    // Keeps at most one fire pending by cancelling the previous one first. The deadline travels
    // with the task, so that fire() can reckon from the planned time even when it runs late.
    void arm(platform::Time deadline) {
        if (pendingTask_ != 0) desktop_.scheduler().cancel(pendingTask_);
        // A weak reference keeps a queued fire from prolonging the timer's life: once the last
        // owner lets go, the task finds nothing and does nothing. It works only for a timer owned
        // by a shared_ptr, as makeTimerSource() creates it.
        std::weak_ptr<SimTimerSource> weak = weak_from_this();
        pendingTask_ = desktop_.scheduler().post(queue_, deadline, [weak, deadline] {
            if (auto self = weak.lock()) self->fire(deadline);
        });
    }

    void fire(platform::Time deadline) {
        // This task is already running, so its number must not be cancelled later by arm() or
        // cancel().
        pendingTask_ = 0;
        if (isCancelled_) return;
        if (handler_) {
            // The local copy keeps the function alive while it runs, even if it installs another
            // handler in its own place.
            auto handler = handler_;
            isFiring_ = true;
            (*handler)();
            isFiring_ = false;
        }
        // The handler cancelled its own timer: cancel() left the release to this point, and no
        // further fire is armed.
        if (isCancelled_) {
            handler_.reset();
            return;
        }
        // A zero or negative interval makes a one-shot timer; the return also keeps the division
        // below from dividing by zero.
        if (interval_ <= platform::Duration::zero()) return;
        platform::Time next = deadline + interval_;
        platform::Time current = desktop_.now();
        // With deadline 10, interval 5 and the clock at 25, next is 15, missed is (25 - 15) / 5 +
        // 1 = 3, and the timer is armed for 30. A grid point equal to the current time counts as
        // missed.
        if (next <= current) {
            auto missed = (current - next) / interval_ + 1;
            next = next + interval_ * missed;
        }
        arm(next);
    }

    Desktop& desktop_;
    QueueIdentityRef queue_;
    std::shared_ptr<platform::Task> handler_;
    platform::Time start_{};
    platform::Duration interval_{0};
    bool isScheduled_ = false;
    bool isResumed_ = false;
    bool isCancelled_ = false;
    bool isFiring_ = false;
    // Zero means that no fire is pending.
    std::uint64_t pendingTask_ = 0;
};

}  // namespace

// The identity comes first because the main queue is built around it; it also takes the first id.
SimDispatch::SimDispatch(Desktop& desktop) : desktop_(desktop) {
    mainIdentity_ = makeIdentity("com.apple.main-thread", true, true);
    main_ = std::make_shared<SimQueue>(desktop_, mainIdentity_);
}

// Ids come from a counter, so queues that share a label still have distinct identities.
QueueIdentityRef SimDispatch::makeIdentity(std::string label, bool serial, bool main) {
    return std::make_shared<const QueueIdentity>(QueueIdentity{nextQueueId_++, std::move(label), serial, main});
}

platform::QueueRef SimDispatch::mainQueue() { return main_; }

platform::QueueRef SimDispatch::globalQueue(platform::QualityOfService qos) {
    if (qos == platform::QualityOfService::unspecified) qos = platform::QualityOfService::defaultClass;
    auto& queue = globals_[qos];
    if (!queue) {
        queue = std::make_shared<SimQueue>(desktop_,
                                           makeIdentity(std::string(platform::globalQueueLabel(qos)), false, false));
    }
    return queue;
}

platform::QueueRef SimDispatch::makeSerialQueue(std::string label) {
    auto queue = std::make_shared<SimQueue>(desktop_, makeIdentity(std::move(label), true, false));
    std::erase_if(serialQueues_, [](const auto& weak) { return weak.expired(); });
    serialQueues_.push_back(queue);
    return queue;
}

namespace {
// Leaves out unspecified, whose label is the default class's and would be listed twice.
constexpr std::array kGlobalClasses{platform::QualityOfService::background, platform::QualityOfService::utility,
                                    platform::QualityOfService::defaultClass, platform::QualityOfService::userInitiated,
                                    platform::QualityOfService::userInteractive};
}  // namespace

platform::QueueRef SimDispatch::queueLabelled(std::string_view label) {
    if (label == "main" || label == mainIdentity_->label) return main_;
    for (auto qos : kGlobalClasses) {
        if (platform::globalQueueLabel(qos) == label) return globalQueue(qos);
    }
    for (auto it = serialQueues_.rbegin(); it != serialQueues_.rend(); ++it) {
        auto queue = it->lock();
        if (queue && queue->label() == label) return queue;
    }
    return nullptr;
}

std::vector<std::string> SimDispatch::queueLabels() const {
    std::vector<std::string> labels{"main"};
    for (auto qos : kGlobalClasses) labels.emplace_back(platform::globalQueueLabel(qos));
    for (const auto& weak : serialQueues_) {
        auto queue = weak.lock();
        if (queue && std::find(labels.begin(), labels.end(), queue->label()) == labels.end()) {
            labels.emplace_back(queue->label());
        }
    }
    return labels;
}

// A null or foreign queue is reported and replaced by the main queue, so the caller still gets a
// usable timer.
platform::TimerSourceRef SimDispatch::makeTimerSource(platform::QueueRef queue) {
    auto identity = queue ? identityOf(*queue) : nullptr;
    if (!identity) {
        desktop_.reportViolation("a timer source needs a queue made by this desktop");
        identity = mainIdentity_;
    }
    auto timer = std::make_shared<SimTimerSource>(desktop_, std::move(identity));
    std::erase_if(timers_, [](const auto& weak) { return weak.expired(); });
    timers_.push_back(timer);
    return timer;
}

platform::Time SimDispatch::now() { return desktop_.now(); }

bool SimDispatch::isMainQueue() {
    // Between tasks the driving thread is the main thread, as a test body or a scenario
    // command stands for work done on the main thread's run loop.
    const QueueIdentity* current = desktop_.scheduler().currentQueue();
    return current == nullptr || current->isMain;
}

QueueIdentityRef SimDispatch::identityOf(const platform::Queue& queue) {
    if (const auto* simQueue = dynamic_cast<const SimQueue*>(&queue)) return simQueue->identity();
    return nullptr;
}

// Counts by state, not by pending fires: a one-shot timer that has fired still counts until it is
// cancelled or destroyed.
std::size_t SimDispatch::activeTimerCount() const {
    return static_cast<std::size_t>(std::count_if(timers_.begin(), timers_.end(), [](const auto& weak) {
        // The static cast holds because makeTimerSource() alone fills the list, with this one
        // type.
        auto timer = std::static_pointer_cast<SimTimerSource>(weak.lock());
        return timer && timer->isActive();
    }));
}

}  // namespace sim

#include "Linux/LinuxRunLoops.h"

#include <glib.h>

#include <algorithm>
#include <string>

#include "Linux/LinuxDispatch.h"
#include "Linux/LoopSource.h"

namespace linuxdesktop {

// A repeating run-loop timer. On the main run loop its fires come from a source on the default
// main context; on a background run loop nothing runs it, as on the platform.
class LinuxRunLoop::Timer : public platform::RunLoopTimer, public std::enable_shared_from_this<Timer> {
public:
    Timer(bool isMain, platform::Duration interval, std::function<void(platform::RunLoopTimer&)> block)
        : isMain_(isMain), interval_(interval), block_(std::move(block)) {}
    ~Timer() override { destroySource(); }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void start() {
        if (!isMain_) return;
        next_ = monotonicNow() + interval_;
        source_ = g_source_new(&funcs, sizeof(Holder));
        reinterpret_cast<Holder*>(source_)->timer = this;
        g_source_set_name(source_, "vanekey run-loop timer");
        g_source_set_ready_time(source_, glibReadyTime(next_));
        g_source_attach(source_, g_main_context_default());
    }

    void invalidate() override {
        if (isMain_) requireMainThread("NSTimer invalidate on the main run loop");
        if (!isValid_) return;
        isValid_ = false;
        destroySource();
        if (!isFiring_) block_ = nullptr;
    }

    bool isValid() const override { return isValid_; }

private:
    struct Holder {
        GSource base;
        Timer* timer;
    };

    static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
        reinterpret_cast<Holder*>(source)->timer->fire();
        return G_SOURCE_CONTINUE;
    }
    static inline GSourceFuncs funcs{nullptr, nullptr, dispatch, nullptr, nullptr, nullptr};

    void fire() {
        if (!isValid_) return;
        if (monotonicNow() < next_) {
            g_source_set_ready_time(source_, glibReadyTime(next_));
            return;
        }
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
        platform::Time next = next_ + interval_;
        const platform::Time current = monotonicNow();
        if (next <= current) next = next + interval_ * ((current - next) / interval_ + 1);
        next_ = next;
        g_source_set_ready_time(source_, glibReadyTime(next_));
    }

    void destroySource() {
        if (source_ == nullptr) return;
        g_source_destroy(source_);
        g_source_unref(source_);
        source_ = nullptr;
    }

    bool isMain_;
    platform::Duration interval_;
    std::function<void(platform::RunLoopTimer&)> block_;
    platform::Time next_{};
    GSource* source_ = nullptr;
    bool isValid_ = true;
    bool isFiring_ = false;
};

LinuxRunLoop::~LinuxRunLoop() {
    // Each source detaches once, however many modes held it.
    std::vector<LoopSource*> detached;
    for (const auto& entry : sources_) {
        auto* loopSource = dynamic_cast<LoopSource*>(entry.first.get());
        if (loopSource == nullptr || std::find(detached.begin(), detached.end(), loopSource) != detached.end())
            continue;
        loopSource->detach();
        detached.push_back(loopSource);
    }
}

void LinuxRunLoop::checkThread(std::string_view call) const {
    if (isMain_) requireMainThread(std::string(call) + " on the main run loop");
}

bool LinuxRunLoop::holds(const platform::RunLoopSource* source) const {
    return std::any_of(sources_.begin(), sources_.end(),
                       [&](const auto& entry) { return entry.first.get() == source; });
}

void LinuxRunLoop::addSource(const platform::RunLoopSourceRef& source, platform::RunLoopMode mode) {
    checkThread("CFRunLoopAddSource");
    if (!source || containsSource(source, mode)) return;
    const bool wasHeld = holds(source.get());
    sources_.emplace_back(source, mode);
    if (auto* loopSource = dynamic_cast<LoopSource*>(source.get()); loopSource && !wasHeld) {
        loopSource->attach(isMain_);
    }
}

void LinuxRunLoop::removeSource(const platform::RunLoopSourceRef& source, platform::RunLoopMode mode) {
    checkThread("CFRunLoopRemoveSource");
    if (!source || !containsSource(source, mode)) return;
    std::erase_if(sources_, [&](const auto& entry) { return entry.first == source && entry.second == mode; });
    if (auto* loopSource = dynamic_cast<LoopSource*>(source.get()); loopSource && !holds(source.get())) {
        loopSource->detach();
    }
}

bool LinuxRunLoop::containsSource(const platform::RunLoopSourceRef& source, platform::RunLoopMode mode) const {
    return std::any_of(sources_.begin(), sources_.end(),
                       [&](const auto& entry) { return entry.first == source && entry.second == mode; });
}

platform::RunLoopTimerRef LinuxRunLoop::scheduleRepeatingTimer(platform::Duration interval,
                                                               std::function<void(platform::RunLoopTimer&)> block) {
    checkThread("scheduledTimerWithTimeInterval:repeats:block:");
    // The platform takes a non-positive interval as 0.1 ms.
    if (interval <= platform::Duration::zero()) interval = std::chrono::microseconds(100);
    auto timer = std::make_shared<Timer>(isMain_, interval, std::move(block));
    timer->start();
    std::erase_if(timers_, [](const auto& held) { return !held->isValid(); });
    timers_.push_back(timer);
    return timer;
}

LinuxRunLoops::LinuxRunLoops() : main_(std::make_unique<LinuxRunLoop>(true)) {}

LinuxRunLoops::~LinuxRunLoops() = default;

platform::RunLoop& LinuxRunLoops::currentRunLoop() {
    if (isMainThread()) return *main_;
    std::lock_guard lock(mutex_);
    auto& loop = background_[std::this_thread::get_id()];
    if (!loop) loop = std::make_unique<LinuxRunLoop>(false);
    return *loop;
}

}  // namespace linuxdesktop

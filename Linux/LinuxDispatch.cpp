#include "Linux/LinuxDispatch.h"

#include <glib.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

namespace linuxdesktop {

namespace {

std::thread::id& mainThreadId() {
    static std::thread::id id;
    return id;
}

// Tasks in the order they are due: by deadline, then by submission.
struct Key {
    std::int64_t deadlineNs = 0;
    std::uint64_t sequence = 0;
    auto operator<=>(const Key&) const = default;  // NOLINT(modernize-use-nullptr): a clang-tidy 14 false alarm
};
using TaskMap = std::map<Key, platform::Task>;

}  // namespace

platform::Time monotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return platform::Time{std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)};
}

std::int64_t glibReadyTime(platform::Time deadline) {
    const std::int64_t ns = deadline.sinceOrigin.count();
    if (ns <= 0) return 0;
    return (ns + 999) / 1000;
}

bool isMainThread() { return std::this_thread::get_id() == mainThreadId(); }

void requireMainThread(std::string_view call) {
    if (isMainThread()) return;
    std::fprintf(stderr, "vanekey-agent: %.*s must be called on the main queue\n", static_cast<int>(call.size()),
                 call.data());
    std::abort();
}

// How many worker threads live, so that the dispatch can wait for them at its end.
struct LinuxDispatch::Census {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t alive = 0;
};

// The threads of one queue: one for a serial queue, as many as its work needs (up to a bound)
// for a global one. Owned by its queue handle and by its threads; the threads end once the
// queue's handles are gone and nothing is pending, or when the dispatch ends.
struct LinuxDispatch::Pool : std::enable_shared_from_this<Pool> {
    Pool(std::shared_ptr<Census> census, std::size_t maxThreads) : census(std::move(census)), maxThreads(maxThreads) {}

    void post(platform::Time deadline, platform::Task task) {
        std::lock_guard lock(mutex);
        if (stopping) return;
        tasks.emplace(Key{deadline.sinceOrigin.count(), sequence++}, std::move(task));
        if (idle == 0 && threads < maxThreads) {
            spawn();
        } else {
            wake.notify_all();
        }
    }

    // Called with the mutex held.
    void spawn() {
        ++threads;
        {
            std::lock_guard count(census->mutex);
            ++census->alive;
        }
        std::thread([self = shared_from_this()]() mutable {
            auto census = self->census;
            self->work();
            self.reset();
            std::lock_guard count(census->mutex);
            --census->alive;
            census->changed.notify_all();
        }).detach();
    }

    void work() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            if (tasks.empty()) {
                if (released) break;
                ++idle;
                wake.wait(lock);
                --idle;
                continue;
            }
            auto first = tasks.begin();
            const platform::Time now = monotonicNow();
            if (first->first.deadlineNs > now.sinceOrigin.count()) {
                ++idle;
                wake.wait_until(
                    lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(first->first.deadlineNs)));
                --idle;
                continue;
            }
            platform::Task task = std::move(first->second);
            tasks.erase(first);
            // More is due and nobody is free to take it: a concurrent queue grows.
            if (!tasks.empty() && tasks.begin()->first.deadlineNs <= now.sinceOrigin.count() && idle == 0 &&
                threads < maxThreads) {
                spawn();
            }
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
        }
        --threads;
    }

    void release() {
        std::lock_guard lock(mutex);
        released = true;
        wake.notify_all();
    }

    void stop() {
        TaskMap dropped;
        {
            std::lock_guard lock(mutex);
            stopping = true;
            dropped.swap(tasks);
            wake.notify_all();
        }
    }

    std::shared_ptr<Census> census;
    const std::size_t maxThreads;
    std::mutex mutex;
    std::condition_variable wake;
    TaskMap tasks;
    std::uint64_t sequence = 0;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool released = false;
    bool stopping = false;
};

namespace {

class WorkerQueue : public platform::Queue {
public:
    WorkerQueue(std::shared_ptr<LinuxDispatch::Pool> pool, std::string label, bool serial)
        : pool_(std::move(pool)), label_(std::move(label)), serial_(serial) {}
    ~WorkerQueue() override { pool_->release(); }

    void async(platform::Task task) override { pool_->post(monotonicNow(), std::move(task)); }
    void asyncAfter(platform::Time deadline, platform::Task task) override { pool_->post(deadline, std::move(task)); }
    std::string_view label() const override { return label_; }
    bool isSerial() const override { return serial_; }

private:
    std::shared_ptr<LinuxDispatch::Pool> pool_;
    std::string label_;
    bool serial_;
};

// The main queue: one source on the default main context whose ready time is the first
// deadline, so that the main thread's loop runs the tasks in order between its other events.
struct MainState {
    std::mutex mutex;
    TaskMap tasks;
    std::uint64_t sequence = 0;
    GSource* source = nullptr;  // null once the dispatch ended
};

struct MainSource {
    GSource base;
    MainState* state;
};

// Called with the mutex held.
void rearm(MainState& state) {
    if (state.source == nullptr) return;
    if (state.tasks.empty()) {
        g_source_set_ready_time(state.source, -1);
        return;
    }
    g_source_set_ready_time(state.source,
                            glibReadyTime(platform::Time{platform::Duration(state.tasks.begin()->first.deadlineNs)}));
}

gboolean dispatchMain(GSource* source, GSourceFunc, gpointer) {
    auto& state = *reinterpret_cast<MainSource*>(source)->state;
    platform::Task task;
    {
        std::lock_guard lock(state.mutex);
        auto first = state.tasks.begin();
        if (first != state.tasks.end() && first->first.deadlineNs <= monotonicNow().sinceOrigin.count()) {
            task = std::move(first->second);
            state.tasks.erase(first);
        }
        rearm(state);
    }
    // One task per turn of the loop: the window system's events interleave with the queue.
    if (task) task();
    return G_SOURCE_CONTINUE;
}

GSourceFuncs mainSourceFuncs{nullptr, nullptr, dispatchMain, nullptr, nullptr, nullptr};

class MainQueue : public platform::Queue {
public:
    MainQueue() : state_(std::make_shared<MainState>()) {
        GSource* source = g_source_new(&mainSourceFuncs, sizeof(MainSource));
        reinterpret_cast<MainSource*>(source)->state = state_.get();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_name(source, "vanekey main queue");
        state_->source = source;
        g_source_set_ready_time(source, -1);
        g_source_attach(source, g_main_context_default());
    }
    ~MainQueue() override {
        GSource* source = nullptr;
        TaskMap dropped;
        {
            std::lock_guard lock(state_->mutex);
            source = state_->source;
            state_->source = nullptr;
            dropped.swap(state_->tasks);
        }
        g_source_destroy(source);
        g_source_unref(source);
    }

    void async(platform::Task task) override { asyncAfter(monotonicNow(), std::move(task)); }
    void asyncAfter(platform::Time deadline, platform::Task task) override {
        std::lock_guard lock(state_->mutex);
        if (state_->source == nullptr) return;
        state_->tasks.emplace(Key{deadline.sinceOrigin.count(), state_->sequence++}, std::move(task));
        rearm(*state_);
    }
    std::string_view label() const override { return "com.apple.main-thread"; }
    bool isSerial() const override { return true; }

private:
    std::shared_ptr<MainState> state_;
};

// A dispatch timer: fires on a grid of start + k × interval on its queue; a fire that comes late
// stands for every grid point it missed, as the platform coalesces them. The next fire is
// queued only after the handler returned, so it never runs twice at once.
class LinuxTimerSource : public platform::TimerSource, public std::enable_shared_from_this<LinuxTimerSource> {
public:
    explicit LinuxTimerSource(platform::QueueRef queue) : queue_(std::move(queue)) {}

    void schedule(platform::Time start, platform::Duration interval, platform::Duration leeway) override {
        (void)leeway;
        std::lock_guard lock(mutex_);
        start_ = start;
        interval_ = interval;
        isScheduled_ = true;
        if (isResumed_ && !isCancelled_) arm(start_);
    }

    void setEventHandler(platform::Task handler) override {
        std::lock_guard lock(mutex_);
        if (!isCancelled_) handler_ = std::make_shared<platform::Task>(std::move(handler));
    }

    void resume() override {
        std::lock_guard lock(mutex_);
        if (isResumed_ || isCancelled_) return;
        isResumed_ = true;
        if (isScheduled_) arm(start_);
    }

    void cancel() override {
        std::shared_ptr<platform::Task> released;
        {
            std::lock_guard lock(mutex_);
            if (isCancelled_) return;
            isCancelled_ = true;
            ++generation_;
            // The handler may be the caller; it goes once it has returned.
            if (!isFiring_) released = std::move(handler_);
        }
    }

    bool isCancelled() const override {
        std::lock_guard lock(mutex_);
        return isCancelled_;
    }

private:
    // Called with the mutex held.
    void arm(platform::Time deadline) {
        const std::uint64_t generation = ++generation_;
        std::weak_ptr<LinuxTimerSource> weak = weak_from_this();
        queue_->asyncAfter(deadline, [weak, generation, deadline] {
            if (auto self = weak.lock()) self->fire(generation, deadline);
        });
    }

    void fire(std::uint64_t generation, platform::Time deadline) {
        std::shared_ptr<platform::Task> handler;
        {
            std::lock_guard lock(mutex_);
            if (isCancelled_ || generation != generation_) return;
            handler = handler_;
            isFiring_ = true;
        }
        if (handler && *handler) (*handler)();
        std::shared_ptr<platform::Task> released;
        std::lock_guard lock(mutex_);
        isFiring_ = false;
        if (isCancelled_) {
            released = std::move(handler_);
            return;
        }
        if (generation != generation_ || interval_ <= platform::Duration::zero()) return;
        platform::Time next = deadline + interval_;
        const platform::Time current = monotonicNow();
        if (next <= current) next = next + interval_ * ((current - next) / interval_ + 1);
        arm(next);
    }

    platform::QueueRef queue_;
    mutable std::mutex mutex_;
    std::shared_ptr<platform::Task> handler_;
    platform::Time start_{};
    platform::Duration interval_{0};
    std::uint64_t generation_ = 0;
    bool isScheduled_ = false;
    bool isResumed_ = false;
    bool isCancelled_ = false;
    bool isFiring_ = false;
};

// A global queue takes as many threads as its blocked work needs, up to this many.
constexpr std::size_t kGlobalQueueThreads = 16;

}  // namespace

LinuxDispatch::LinuxDispatch() : census_(std::make_shared<Census>()), main_(std::make_shared<MainQueue>()) {
    mainThreadId() = std::this_thread::get_id();
}

LinuxDispatch::~LinuxDispatch() {
    {
        std::lock_guard lock(mutex_);
        globals_.clear();
        for (const auto& weak : pools_) {
            if (auto pool = weak.lock()) pool->stop();
        }
    }
    // A task that is running finishes first; nothing else starts.
    std::unique_lock lock(census_->mutex);
    census_->changed.wait(lock, [&] { return census_->alive == 0; });
}

platform::QueueRef LinuxDispatch::globalQueue(platform::QualityOfService qos) {
    if (qos == platform::QualityOfService::unspecified) qos = platform::QualityOfService::defaultClass;
    std::lock_guard lock(mutex_);
    for (const auto& [held, queue] : globals_) {
        if (held == qos) return queue;
    }
    auto pool = std::make_shared<Pool>(census_, kGlobalQueueThreads);
    pools_.push_back(pool);
    auto queue = std::make_shared<WorkerQueue>(std::move(pool), std::string(platform::globalQueueLabel(qos)), false);
    globals_.emplace_back(qos, queue);
    return queue;
}

platform::QueueRef LinuxDispatch::makeSerialQueue(std::string label) {
    auto pool = std::make_shared<Pool>(census_, 1);
    {
        std::lock_guard lock(mutex_);
        std::erase_if(pools_, [](const auto& weak) { return weak.expired(); });
        pools_.push_back(pool);
    }
    return std::make_shared<WorkerQueue>(std::move(pool), std::move(label), true);
}

platform::TimerSourceRef LinuxDispatch::makeTimerSource(platform::QueueRef queue) {
    if (!queue) queue = main_;
    return std::make_shared<LinuxTimerSource>(std::move(queue));
}

}  // namespace linuxdesktop

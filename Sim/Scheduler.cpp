#include "Sim/Scheduler.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <utility>

namespace sim {

namespace {
std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Unwinds a task of a process that has ended; caught where the lane runs its task.
struct ProcessEnded {};
}  // namespace

thread_local Scheduler::Lane* Scheduler::currentLane_ = nullptr;
thread_local const Scheduler* Scheduler::currentOwner_ = nullptr;
thread_local const Scheduler* Scheduler::besideOwner_ = nullptr;

Scheduler::Scheduler(ClockKind clock) : clock_(clock), realOriginNs_(steadyNowNs()) {}

Scheduler::~Scheduler() {
    stop();
    endOtherProcesses();
    for (auto& lane : lanes_) {
        lane->quit = true;
        lane->go.release();
        lane->thread.join();
    }
}

platform::Time Scheduler::now() const {
    if (clock_ == ClockKind::virtualClock) return virtualNow_;
    return platform::Time{platform::Duration(steadyNowNs() - realOriginNs_)};
}

std::uint64_t Scheduler::post(QueueIdentityRef queue, platform::Time due, platform::Task task) {
    std::lock_guard lock(mutex_);
    if (stopped_) return 0;
    Key key{due, nextSequence_++};
    keysById_.emplace(key.sequence, key);
    if (clock_ == ClockKind::realClock && queue->isOtherProcess) {
        Beside& beside = besideFor(queue);
        beside.tasks.emplace(key, std::move(task));
        beside.wake.notify_one();
        return key.sequence;
    }
    tasks_.emplace(key, Entry{std::move(queue), std::move(task)});
    if (isBesideBaton()) {
        // The driving thread may be waiting for a later deadline: this may come first.
        isPostedBeside_ = true;
        posted_.notify_all();
    }
    return key.sequence;
}

bool Scheduler::cancel(std::uint64_t taskId) {
    platform::Task dropped;  // destroyed after the lock: its captures may cancel in turn
    std::lock_guard lock(mutex_);
    auto it = keysById_.find(taskId);
    if (it == keysById_.end()) return false;
    const Key key = it->second;
    keysById_.erase(it);
    if (auto found = tasks_.find(key); found != tasks_.end()) {
        dropped = std::move(found->second.task);
        tasks_.erase(found);
        return true;
    }
    for (auto& beside : besides_) {
        if (auto found = beside->tasks.find(key); found != beside->tasks.end()) {
            dropped = std::move(found->second);
            beside->tasks.erase(found);
            return true;
        }
    }
    return true;
}

Scheduler::Beside& Scheduler::besideFor(const QueueIdentityRef& queue) {
    for (auto& beside : besides_) {
        if (beside->queue->id == queue->id && beside->queue->label == queue->label) return *beside;
    }
    besides_.push_back(std::make_unique<Beside>());
    Beside& beside = *besides_.back();
    beside.queue = queue;
    beside.thread = std::thread([this, &beside] { besideLoop(beside); });
    return beside;
}

void Scheduler::besideLoop(Beside& beside) {
    besideOwner_ = this;
    // Another process's long work must not take the core from the agent's threads when the
    // machine is busy: it yields to them, as a daemon of lower priority would.
    [[maybe_unused]] const int ignored = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    std::unique_lock lock(mutex_);
    for (;;) {
        if (beside.quit) return;
        if (beside.tasks.empty()) {
            beside.wake.wait(lock);
            continue;
        }
        const platform::Time due = beside.tasks.begin()->first.due;
        if (due > now()) {
            beside.wake.wait_until(
                lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(realOriginNs_) + due.sinceOrigin));
            continue;
        }
        auto node = beside.tasks.extract(beside.tasks.begin());
        keysById_.erase(node.key().sequence);
        beside.isRunning = true;
        lock.unlock();
        try {
            node.mapped()();
        } catch (...) {
            lock.lock();
            besideFailure_ = std::current_exception();
            lock.unlock();
        }
        node.mapped() = nullptr;
        lock.lock();
        beside.isRunning = false;
        // Whoever waits for the other processes to be done looks again.
        posted_.notify_all();
    }
}

void Scheduler::endOtherProcesses() {
    requireDrivingThread("endOtherProcesses");
    std::vector<std::unique_ptr<Beside>> ending;
    {
        std::lock_guard lock(mutex_);
        for (auto& beside : besides_) {
            beside->quit = true;
            for (const auto& [key, task] : beside->tasks) keysById_.erase(key.sequence);
            beside->wake.notify_all();
        }
        ending = std::move(besides_);
        besides_.clear();
    }
    for (auto& beside : ending) beside->thread.join();
    // Their tasks are destroyed here, off the lock.
    ending.clear();
}

bool Scheduler::isBesideBaton() const { return besideOwner_ == this; }

bool Scheduler::isBesideBusy() const {
    std::lock_guard lock(mutex_);
    const platform::Time current = now();
    return std::any_of(besides_.begin(), besides_.end(), [&](const auto& beside) {
        return beside->isRunning || (!beside->tasks.empty() && beside->tasks.begin()->first.due <= current);
    });
}

void Scheduler::rethrowBesideFailure() {
    std::exception_ptr failure;
    {
        std::lock_guard lock(mutex_);
        failure = std::exchange(besideFailure_, nullptr);
    }
    if (failure) std::rethrow_exception(failure);
}

bool Scheduler::waitInterruptibly(platform::Time deadline) {
    if (clock_ == ClockKind::virtualClock) {
        if (deadline > virtualNow_) virtualNow_ = deadline;
        return false;
    }
    std::unique_lock lock(mutex_);
    const auto until =
        std::chrono::steady_clock::time_point(std::chrono::nanoseconds(realOriginNs_) + deadline.sinceOrigin);
    if (besides_.empty()) {
        // Nothing can come from beside the baton: a plain sleep.
        lock.unlock();
        waitUntil(deadline);
        return false;
    }
    const bool interrupted = posted_.wait_until(lock, until, [this] { return isPostedBeside_; });
    isPostedBeside_ = false;
    return interrupted;
}

bool Scheduler::isRunnable(const Entry& entry) const {
    const QueueIdentity& queue = *entry.queue;
    if (queue.isMain && isMainHeldByDriver_) return false;
    return !queue.isSerial || !busyQueues_.contains(queue.id);
}

std::optional<Scheduler::Step> Scheduler::nextStep(std::optional<platform::Time> deadline) const {
    std::lock_guard lock(mutex_);
    std::optional<Step> step;
    // A busy serial queue's tasks wait behind its task in flight; the others pass them.
    for (const auto& [key, entry] : tasks_) {
        if (isRunnable(entry)) {
            step = Step{key, nullptr};
            break;
        }
    }
    if (!wakeups_.empty() && (!step || wakeups_.begin()->first < step->key)) {
        step = Step{wakeups_.begin()->first, wakeups_.begin()->second};
    }
    if (step && deadline && step->key.due > *deadline) return std::nullopt;
    return step;
}

Scheduler::Lane& Scheduler::laneFor(const QueueIdentity& queue) {
    Lane* lane = nullptr;
    if (queue.isMain) {
        lane = mainLane_;
    } else {
        for (const auto& candidate : lanes_) {
            // A lane that has a queue still has a task on its stack and cannot take another.
            if (!candidate->isMain && !candidate->queue) {
                lane = candidate.get();
                break;
            }
        }
    }
    if (lane == nullptr) {
        lanes_.push_back(std::make_unique<Lane>(queue.isMain));
        lane = lanes_.back().get();
        lane->thread = std::thread([this, lane] { laneLoop(*lane); });
        if (queue.isMain) mainLane_ = lane;
    }
    return *lane;
}

bool Scheduler::take(const Step& step) {
    if (waitInterruptibly(step.key.due) && now() < step.key.due) return false;
    if (beforeEachStep_) beforeEachStep_();
    if (step.wakes != nullptr) {
        wakeups_.erase(step.key);
        resume(*step.wakes);
        return true;
    }
    Entry entry;
    {
        std::lock_guard lock(mutex_);
        auto found = tasks_.find(step.key);
        // Cancelled from beside the baton meanwhile.
        if (found == tasks_.end()) return false;
        entry = std::move(found->second);
        tasks_.erase(found);
        keysById_.erase(step.key.sequence);
    }
    Lane& lane = laneFor(*entry.queue);
    if (entry.queue->isSerial) busyQueues_.insert(entry.queue->id);
    lane.queue = std::move(entry.queue);
    lane.task = std::move(entry.task);
    resume(lane);
    return true;
}

void Scheduler::resume(Lane& lane) {
    // The baton goes to the lane and comes back when its task ends or parks.
    lane.go.release();
    baton_.acquire();
    if (failure_) {
        // Cleared before rethrowing, so that the next resume does not throw the same failure
        // again.
        std::exception_ptr failure = failure_;
        failure_ = nullptr;
        std::rethrow_exception(failure);
    }
}

void Scheduler::laneLoop(Lane& lane) {
    currentLane_ = &lane;
    currentOwner_ = this;
    for (;;) {
        lane.go.acquire();
        if (lane.quit) return;
        try {
            lane.task();
        } catch (const ProcessEnded&) {
            // The process ended during the task; what it had left to do never happens.
        } catch (...) {
            failure_ = std::current_exception();
        }
        // The task's captures are destroyed while the lane still has its queue and the baton, so
        // currentQueue still answers in their destructors.
        lane.task = nullptr;
        if (lane.queue->isSerial) busyQueues_.erase(lane.queue->id);
        lane.queue = nullptr;
        baton_.release();
    }
}

void Scheduler::waitUntil(platform::Time deadline) {
    if (clock_ == ClockKind::virtualClock) {
        // Virtual time does not run backwards: a step due at 3 s but taken at 5 s leaves the clock
        // at 5 s.
        if (deadline > virtualNow_) virtualNow_ = deadline;
        return;
    }
    auto remaining = deadline - now();
    if (remaining > platform::Duration::zero()) std::this_thread::sleep_for(remaining);
}

void Scheduler::requireDrivingThread(std::string_view call) const {
    if (!isOnAgentThread()) return;
    // A task cannot drive the desktop it runs on: it would wait for itself.
    std::fprintf(stderr, "simulated desktop: %.*s called from a task on %s\n", static_cast<int>(call.size()),
                 call.data(), currentLane_->queue ? currentLane_->queue->label.c_str() : "?");
    std::abort();
}

void Scheduler::runUntil(platform::Time deadline) {
    requireDrivingThread("runUntil");
    struct Deadline {
        std::optional<platform::Time>& held;
        std::optional<platform::Time> outer;
        ~Deadline() { held = outer; }
    } scope{runDeadline_, std::exchange(runDeadline_, deadline)};
    while (!stopped_) {
        rethrowBesideFailure();
        auto step = nextStep(deadline);
        if (step) {
            take(*step);
            continue;
        }
        // Work posted from beside the baton while waiting runs before the deadline.
        if (!waitInterruptibly(deadline)) break;
    }
    if (stopped_) endParkedTasks();
    waitUntil(deadline);
}

void Scheduler::runFor(platform::Duration duration) { runUntil(now() + duration); }

void Scheduler::runDue() {
    requireDrivingThread("runDue");
    platform::Time deadline = now();
    while (!stopped_) {
        rethrowBesideFailure();
        auto step = nextStep(deadline);
        if (!step) break;
        take(*step);
    }
    if (stopped_) endParkedTasks();
}

bool Scheduler::runNextTask() {
    requireDrivingThread("runNextTask");
    if (stopped_) return false;
    for (;;) {
        rethrowBesideFailure();
        auto step = nextStep(std::nullopt);
        if (!step) return false;
        if (take(*step)) break;
    }
    if (stopped_) endParkedTasks();
    return true;
}

const QueueIdentity* Scheduler::currentQueue() const {
    if (!isOnAgentThread()) return nullptr;
    return currentLane_->queue.get();
}

bool Scheduler::isOnAgentThread() const { return currentLane_ != nullptr && currentOwner_ == this; }

void Scheduler::sleepForTimeAlone(platform::Duration duration) {
    if (clock_ == ClockKind::virtualClock && isOnAgentThread() && !stopped_ && duration > platform::Duration::zero()) {
        std::lock_guard lock(mutex_);
        const platform::Time wake = now() + duration;
        // Parking would only move the clock: nothing else runs before the wake.
        if (runDeadline_ && wake <= *runDeadline_) {
            const auto next = nextStep(std::nullopt);
            if (!next || next->key.due > wake) {
                virtualNow_ = wake;
                return;
            }
        }
    }
    sleepFor(duration);
}

void Scheduler::sleepFor(platform::Duration duration) {
    if (isBesideBaton()) {
        // Another process waits on its own thread; nothing of the agent's is held.
        if (duration > platform::Duration::zero()) std::this_thread::sleep_for(duration);
        return;
    }
    if (!isOnAgentThread()) {
        if (duration <= platform::Duration::zero() || stopped_) return;
        // The driving thread stands for the main thread: the main queue waits, the others run.
        platform::Time wake = now() + duration;
        bool outer = isMainHeldByDriver_;
        isMainHeldByDriver_ = true;
        runUntil(wake);
        isMainHeldByDriver_ = outer;
        return;
    }
    if (stopped_) {
        // Unwinding already (a destructor that waits): the wait ends at once.
        endCurrentTask();
        return;
    }
    if (duration <= platform::Duration::zero()) return;
    Lane& lane = *currentLane_;
    const platform::Time wake = now() + duration;
    {
        std::lock_guard lock(mutex_);
        wakeups_.emplace(Key{wake, nextSequence_++}, &lane);
    }
    lane.isParked = true;
    baton_.release();
    lane.go.acquire();
    lane.isParked = false;
    endCurrentTask();
}

void Scheduler::endCurrentTask() {
    // Never while unwinding already: a destructor that waits must not throw a second time.
    if (stopped_ && isOnAgentThread() && std::uncaught_exceptions() == 0) throw ProcessEnded{};
}

void Scheduler::endParkedTasks() {
    // Each parked task wakes into the ended process and unwinds, its destructors run while
    // the desktop still stands.
    while (!wakeups_.empty()) {
        Lane* lane = wakeups_.begin()->second;
        wakeups_.erase(wakeups_.begin());
        resume(*lane);
    }
}

void Scheduler::restart() {
    requireDrivingThread("restart");
    endParkedTasks();
    stopped_ = false;
}

void Scheduler::stop() {
    std::map<Key, Entry> dropped;
    std::vector<std::map<Key, platform::Task>> droppedBeside;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        // Destroying a task may cancel others: the maps are out of reach by then.
        dropped = std::move(tasks_);
        tasks_.clear();
        for (auto& beside : besides_) {
            droppedBeside.push_back(std::move(beside->tasks));
            beside->tasks.clear();
        }
        keysById_.clear();
    }
    dropped.clear();
    droppedBeside.clear();
    if (!isOnAgentThread()) endParkedTasks();
}

std::size_t Scheduler::pendingCount() const {
    std::lock_guard lock(mutex_);
    std::size_t count = tasks_.size();
    for (const auto& beside : besides_) count += beside->tasks.size();
    return count;
}

std::size_t Scheduler::parkedCount() const { return wakeups_.size(); }

std::optional<platform::Time> Scheduler::nextDue() const {
    auto step = nextStep(std::nullopt);
    if (!step) return std::nullopt;
    return step->key.due;
}

std::string Scheduler::dump() const {
    std::lock_guard lock(mutex_);
    std::ostringstream out;
    auto seconds = [](platform::Time time) { return std::chrono::duration<double>(time.sinceOrigin).count(); };
    for (const auto& [key, entry] : tasks_) {
        out << seconds(key.due) << "s #" << key.sequence << " on " << (entry.queue ? entry.queue->label : "?") << '\n';
    }
    for (const auto& [key, lane] : wakeups_) {
        out << seconds(key.due) << "s #" << key.sequence << " parked on "
            << (lane->queue ? lane->queue->label : std::string("?")) << " goes on\n";
    }
    return out.str();
}

}  // namespace sim

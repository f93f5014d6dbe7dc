// The simulated desktop's one scheduler: every queue, run loop and timer of the agent process
// submits here, ordered by (due time, order of submission). Each queue's work runs on a thread
// of its own (the main queue always on the same one), but a baton lets exactly one thread run
// at a time, so a run gives the same order every time. A blocking call parks its own queue and
// hands the baton back; the main queue and the other queues go on. Driven (runUntil and the
// like) from the one thread that drives the desktop, which stands for the main thread between
// tasks. In real time, a queue that stands for another process (the preferences daemon) runs
// on a thread of its own beside the baton, as that process would: its long writes never hold
// the agent's queues. In virtual time it takes the baton like the rest, so runs stay the same.
// post and cancel are safe from any thread; the rest belongs to the driving thread and the
// tasks under the baton.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/Dispatch.h"

namespace sim {

enum class ClockKind {
    virtualClock,  // time jumps to the next due task: "6 seconds later" costs nothing
    realClock      // time is the steady clock since the desktop started (the live console)
};

// The identity of a logical queue. Tasks remember the queue they were submitted to, so the
// desktop can tell whether a call comes from the main queue.
struct QueueIdentity {
    std::uint64_t id = 0;
    std::string label;
    bool isSerial = true;
    bool isMain = false;
    // Another process's queue (serial): in real time its tasks run beside the baton.
    bool isOtherProcess = false;
};
using QueueIdentityRef = std::shared_ptr<const QueueIdentity>;

class Scheduler {
public:
    explicit Scheduler(ClockKind clock);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    ClockKind clock() const { return clock_; }
    platform::Time now() const;

    // Submits a task to run on the queue at the deadline (a past deadline means "as soon as
    // possible"). Returns an id that cancel() accepts. Ignored once stopped.
    std::uint64_t post(QueueIdentityRef queue, platform::Time due, platform::Task task);
    // Removes a pending task; false when it already ran or was never there.
    bool cancel(std::uint64_t taskId);

    // Runs every task due up to the deadline, in order, then leaves the clock at the deadline
    // (virtual) or waits for it (real). Tasks that come due while running are run too, and
    // parked tasks whose wait ends by then go on. A task still parked at the deadline stays
    // parked: its queue is blocked beyond it.
    void runUntil(platform::Time deadline);
    void runFor(platform::Duration duration);
    // Runs what is due now, including what those tasks post for now.
    void runDue();
    // Runs the earliest pending step alone (a task, or a parked task going on), moving the
    // clock to its time; false when nothing is pending.
    bool runNextTask();

    // The queue of the task that runs on the calling thread; null on the driving thread.
    const QueueIdentity* currentQueue() const;
    // True on a thread that runs the agent's queues (false on the driving thread).
    bool isOnAgentThread() const;
    // True on the thread of another process's queue running beside the baton (real time).
    bool isBesideBaton() const;
    // Real time: whether another process's queue has work running or due beside the baton.
    bool isBesideBusy() const;

    // A blocking call (a sleep, a prompt waiting for the user, a slow answer) on the calling
    // queue: its task parks until the time has passed, while other queues go on. A serial
    // queue runs nothing else meanwhile. Called on the driving thread, the main queue waits
    // while the other queues run. In real time the wait is real.
    void sleepFor(platform::Duration duration);
    // The same for a wait on time alone (the agent's own sleep): in virtual time, within the
    // deadline of the run under way and with nothing else to run before its end, the clock
    // moves and the task goes on without parking its thread. A wait that polls for something
    // outside (another process's lock) uses sleepFor, so that each pause is a step of its own.
    void sleepForTimeAlone(platform::Duration duration);

    // Drops every pending task, refuses new ones and ends the parked tasks: the process has
    // ended. Called from a task, that task goes on until endCurrentTask() or its end.
    void stop();
    bool isStopped() const { return stopped_.load(std::memory_order_relaxed); }
    // Called on an agent thread after stop(): the rest of the calling task does not run, as a
    // process that has exited runs no more code. Does nothing on the driving thread.
    void endCurrentTask();
    // A new process: tasks are taken again, on the same clock. What the ended process still
    // had parked ends first. On the driving thread.
    void restart();
    // Waits for what another process's queue is running beside the baton, drops what it has
    // pending and ends its threads: the desktop goes away. On the driving thread.
    void endOtherProcesses();

    // Runs on the driving thread before each step (a task, or a parked task going on), so
    // that work done once per step stays off the tasks' own path. One at a time; empty to end.
    void setBeforeEachStep(std::function<void()> work) { beforeEachStep_ = std::move(work); }

    // Introspection for tests and debugging.
    std::size_t pendingCount() const;
    std::size_t parkedCount() const;
    // When the next step can happen: the earliest task whose queue is free, or the end of a
    // parked task's wait.
    std::optional<platform::Time> nextDue() const;
    std::string dump() const;

private:
    struct Key {
        platform::Time due;
        std::uint64_t sequence;
        auto operator<=>(const Key&) const = default;  // NOLINT(modernize-use-nullptr): a clang-tidy 14 false alarm
    };
    struct Entry {
        QueueIdentityRef queue;
        platform::Task task;
    };
    // A thread that runs one task at a time; it holds the baton while its task runs.
    struct Lane {
        explicit Lane(bool main) : isMain(main) {}
        bool isMain;
        std::binary_semaphore go{0};
        std::thread thread;
        QueueIdentityRef queue;  // of the task in flight; null while idle
        platform::Task task;
        bool isParked = false;
        bool quit = false;
    };
    struct Step {
        Key key;
        Lane* wakes = nullptr;  // a parked lane that goes on; null: the task under key
    };

    // Real time: a serial queue of another process, run by a thread of its own.
    struct Beside {
        QueueIdentityRef queue;
        std::map<Key, platform::Task> tasks;  // under mutex_
        std::condition_variable_any wake;
        std::thread thread;
        bool quit = false;
        bool isRunning = false;
    };

    std::optional<Step> nextStep(std::optional<platform::Time> deadline) const;
    bool isRunnable(const Entry& entry) const;
    // False when work posted beside the baton came first: the caller looks again.
    bool take(const Step& step);
    Beside& besideFor(const QueueIdentityRef& queue);
    void besideLoop(Beside& beside);
    // Real time: true when the wait ended early, as work came from beside the baton.
    bool waitInterruptibly(platform::Time deadline);
    void rethrowBesideFailure();
    Lane& laneFor(const QueueIdentity& queue);
    void resume(Lane& lane);
    void laneLoop(Lane& lane);
    void endParkedTasks();
    void waitUntil(platform::Time deadline);
    void requireDrivingThread(std::string_view call) const;

    ClockKind clock_;
    platform::Time virtualNow_{};
    std::int64_t realOriginNs_ = 0;
    // Guards tasks_, keysById_, nextSequence_ and the besides' tasks, which threads beside
    // the baton post to. Recursive: a task destroyed under it may cancel another.
    mutable std::recursive_mutex mutex_;
    std::condition_variable_any posted_;
    bool isPostedBeside_ = false;
    std::uint64_t nextSequence_ = 1;
    std::map<Key, Entry> tasks_;
    std::map<std::uint64_t, Key> keysById_;
    std::vector<std::unique_ptr<Beside>> besides_;
    std::exception_ptr besideFailure_;
    std::atomic<bool> stopped_{false};
    std::function<void()> beforeEachStep_;
    // The deadline of the runUntil under way, if any: a sleep on time alone that ends by then,
    // with nothing to run before, moves the clock without parking.
    std::optional<platform::Time> runDeadline_;

    // The driving thread waits here while a lane holds the baton.
    std::binary_semaphore baton_{0};
    std::vector<std::unique_ptr<Lane>> lanes_;
    Lane* mainLane_ = nullptr;
    std::map<Key, Lane*> wakeups_;
    // Serial queues with a task in flight (running or parked).
    std::set<std::uint64_t> busyQueues_;
    // The driving thread is in a blocking call as the main thread.
    bool isMainHeldByDriver_ = false;
    // What a task threw, handed to the driving thread.
    std::exception_ptr failure_;

    static thread_local Lane* currentLane_;
    static thread_local const Scheduler* currentOwner_;
    static thread_local const Scheduler* besideOwner_;
};

}  // namespace sim

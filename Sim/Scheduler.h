// The simulated desktop's one scheduler: every queue, run loop and timer of the agent process
// submits here. Tasks run one at a time on the calling thread, ordered by (due time, order of
// submission). Used from the thread that drives the desktop only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
};
using QueueIdentityRef = std::shared_ptr<const QueueIdentity>;

class Scheduler {
public:
    explicit Scheduler(ClockKind clock);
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
    // (virtual) or waits for it (real). Tasks that come due while running are run too.
    void runUntil(platform::Time deadline);
    void runFor(platform::Duration duration);
    // Runs what is due now, including what those tasks post for now.
    void runDue();
    // Runs the earliest pending task alone, moving the clock to its due time; false when
    // nothing is pending.
    bool runNextTask();

    // The queue whose task is running; null between tasks.
    const QueueIdentity* currentQueue() const;

    // A sleep on the running queue: the clock moves on (virtual) or the thread sleeps (real).
    // Tasks that come due meanwhile run after the sleeping task returns, as its queue is
    // blocked until then.
    void sleepFor(platform::Duration duration);

    // Drops every pending task and refuses new ones: the process has ended.
    void stop();
    bool isStopped() const { return stopped_; }
    // A new process: tasks are taken again, on the same clock.
    void restart() { stopped_ = false; }

    // Introspection for tests and debugging.
    std::size_t pendingCount() const;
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

    bool runNext(platform::Time deadline);
    void waitUntil(platform::Time deadline);

    ClockKind clock_;
    platform::Time virtualNow_{};
    std::int64_t realOriginNs_ = 0;
    std::uint64_t nextSequence_ = 1;
    std::map<Key, Entry> tasks_;
    std::map<std::uint64_t, Key> keysById_;
    const QueueIdentity* running_ = nullptr;
    bool stopped_ = false;
};

}  // namespace sim

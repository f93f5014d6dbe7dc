#include "Sim/Scheduler.h"

#include <chrono>
#include <sstream>
#include <thread>

namespace sim {

namespace {
std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

Scheduler::Scheduler(ClockKind clock) : clock_(clock), realOriginNs_(steadyNowNs()) {}

platform::Time Scheduler::now() const {
    if (clock_ == ClockKind::virtualClock) return virtualNow_;
    return platform::Time{platform::Duration(steadyNowNs() - realOriginNs_)};
}

std::uint64_t Scheduler::post(QueueIdentityRef queue, platform::Time due, platform::Task task) {
    if (stopped_) return 0;
    Key key{due, nextSequence_++};
    tasks_.emplace(key, Entry{std::move(queue), std::move(task)});
    keysById_.emplace(key.sequence, key);
    return key.sequence;
}

bool Scheduler::cancel(std::uint64_t taskId) {
    auto it = keysById_.find(taskId);
    if (it == keysById_.end()) return false;
    tasks_.erase(it->second);
    keysById_.erase(it);
    return true;
}

bool Scheduler::runNext(platform::Time deadline) {
    if (tasks_.empty()) return false;
    auto first = tasks_.begin();
    if (first->first.due > deadline) return false;
    waitUntil(first->first.due);
    Key key = first->first;
    Entry entry = std::move(first->second);
    tasks_.erase(first);
    keysById_.erase(key.sequence);

    const QueueIdentity* outer = running_;
    running_ = entry.queue.get();
    entry.task();
    running_ = outer;
    return true;
}

void Scheduler::waitUntil(platform::Time deadline) {
    if (clock_ == ClockKind::virtualClock) {
        if (deadline > virtualNow_) virtualNow_ = deadline;
        return;
    }
    auto remaining = deadline - now();
    if (remaining > platform::Duration::zero()) std::this_thread::sleep_for(remaining);
}

void Scheduler::runUntil(platform::Time deadline) {
    while (!stopped_ && runNext(deadline)) {
    }
    waitUntil(deadline);
}

void Scheduler::runFor(platform::Duration duration) { runUntil(now() + duration); }

void Scheduler::runDue() {
    platform::Time deadline = now();
    while (!stopped_ && runNext(deadline)) {
    }
}

bool Scheduler::runNextTask() {
    if (stopped_ || tasks_.empty()) return false;
    return runNext(tasks_.begin()->first.due);
}

const QueueIdentity* Scheduler::currentQueue() const { return running_; }

void Scheduler::sleepFor(platform::Duration duration) {
    if (duration <= platform::Duration::zero()) return;
    if (clock_ == ClockKind::virtualClock) {
        virtualNow_ = virtualNow_ + duration;
    } else {
        std::this_thread::sleep_for(duration);
    }
}

void Scheduler::stop() {
    stopped_ = true;
    tasks_.clear();
    keysById_.clear();
}

std::size_t Scheduler::pendingCount() const { return tasks_.size(); }

std::optional<platform::Time> Scheduler::nextDue() const {
    if (tasks_.empty()) return std::nullopt;
    return tasks_.begin()->first.due;
}

std::string Scheduler::dump() const {
    std::ostringstream out;
    for (const auto& [key, entry] : tasks_) {
        out << std::chrono::duration<double>(key.due.sinceOrigin).count() << "s #" << key.sequence << " on "
            << (entry.queue ? entry.queue->label : std::string("?")) << '\n';
    }
    return out.str();
}

}  // namespace sim

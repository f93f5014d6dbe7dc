// The simulated dispatch queues and timer sources, all over the desktop's one scheduler: each
// queue's tasks run on a thread of the scheduler, the main queue's always on the same one.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Dispatch.h"
#include "Sim/Scheduler.h"

namespace sim {

class Desktop;

class SimDispatch : public platform::Dispatch {
public:
    explicit SimDispatch(Desktop& desktop);

    platform::QueueRef mainQueue() override;
    platform::QueueRef globalQueue(platform::QualityOfService qos) override;
    [[nodiscard]] platform::QueueRef makeSerialQueue(std::string label) override;
    [[nodiscard]] platform::TimerSourceRef makeTimerSource(platform::QueueRef queue) override;
    platform::Time now() override;
    bool isMainQueue() override;

    const QueueIdentityRef& mainIdentity() const { return mainIdentity_; }
    // The identity of a queue made here (every queue the agent holds is).
    static QueueIdentityRef identityOf(const platform::Queue& queue);

    // Introspection: timer sources made so far that are resumed and not cancelled.
    std::size_t activeTimerCount() const;

    // The queue a scenario or a test names: "main", a global queue's label
    // ("com.apple.root.user-initiated-qos", ...) or the label of a serial queue made here that
    // still lives (the latest made, when several share it). Null when none has the label.
    platform::QueueRef queueLabelled(std::string_view label);
    // The labels queueLabelled knows now, for messages.
    std::vector<std::string> queueLabels() const;

private:
    QueueIdentityRef makeIdentity(std::string label, bool serial, bool main);

    Desktop& desktop_;
    std::uint64_t nextQueueId_ = 1;
    QueueIdentityRef mainIdentity_;
    platform::QueueRef main_;
    std::map<platform::QualityOfService, platform::QueueRef> globals_;
    std::vector<std::weak_ptr<platform::TimerSource>> timers_;
    std::vector<std::weak_ptr<platform::Queue>> serialQueues_;
};

}  // namespace sim

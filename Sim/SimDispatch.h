// The simulated dispatch queues and timer sources, all over the desktop's one scheduler.
#pragma once

#include <map>
#include <memory>

#include "Platform/Dispatch.h"
#include "Sim/Scheduler.h"

namespace sim {

class Desktop;

class SimDispatch : public platform::Dispatch {
public:
    explicit SimDispatch(Desktop& desktop);

    platform::QueueRef mainQueue() override;
    platform::QueueRef globalQueue(platform::QualityOfService qos) override;
    platform::QueueRef makeSerialQueue(std::string label) override;
    platform::TimerSourceRef makeTimerSource(platform::QueueRef queue) override;
    platform::Time now() override;
    bool isMainQueue() override;

    const QueueIdentityRef& mainIdentity() const { return mainIdentity_; }
    // The identity of a queue made here (every queue the agent holds is).
    static QueueIdentityRef identityOf(const platform::Queue& queue);

    // Introspection: timer sources made so far that are resumed and not cancelled.
    std::size_t activeTimerCount() const;

private:
    QueueIdentityRef makeIdentity(std::string label, bool serial, bool main);

    Desktop& desktop_;
    std::uint64_t nextQueueId_ = 1;
    QueueIdentityRef mainIdentity_;
    platform::QueueRef main_;
    std::map<platform::QualityOfService, platform::QueueRef> globals_;
    std::vector<std::weak_ptr<platform::TimerSource>> timers_;
};

}  // namespace sim

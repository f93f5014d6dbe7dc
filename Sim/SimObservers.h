// The agent's subscribers to one kind of change of the simulated world, told on the main queue
// as the platform tells its observers. World side only (the scheduler's thread).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "Platform/Observation.h"
#include "Sim/Desktop.h"

namespace sim {

template <class... Args>
class SimObservers {
public:
    explicit SimObservers(Desktop& desktop) : desktop_(desktop) {}

    // The subscription ends with its handle; a change told before then but not yet delivered is
    // dropped too, as the platform's removal of an observer takes its pending deliveries.
    platform::ObservationRef add(std::function<void(Args...)> handler) {
        auto shared = std::make_shared<Handler>(std::move(handler));
        std::erase_if(handlers_, [](const auto& weak) { return weak.expired(); });
        handlers_.push_back(shared);
        return std::make_unique<Handle>(std::move(shared));
    }

    void tell(Args... args) {
        for (const auto& weak : handlers_) {
            if (weak.expired()) continue;
            desktop_.postToMain([weak, args...] {
                if (auto live = weak.lock()) (*live)(args...);
            });
        }
    }

    // The process that subscribed has ended: the platform forgets its observers.
    void clear() { handlers_.clear(); }

private:
    using Handler = std::function<void(Args...)>;
    class Handle final : public platform::Observation {
    public:
        explicit Handle(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

    private:
        std::shared_ptr<Handler> handler_;
    };

    Desktop& desktop_;
    std::vector<std::weak_ptr<Handler>> handlers_;
};

}  // namespace sim

// What a backend keeps for the agent's subscribers to one kind of change: each is told through
// the backend's way onto the main queue, and a subscriber whose handle has ended hears nothing,
// deliveries already on their way included. Used on one thread, the one that tells; not locked.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "Platform/Dispatch.h"
#include "Platform/Observation.h"

namespace platform {

template <class... Args>
class ObserverList {
public:
    // `post` puts a task on the main queue as the backend delivers its events there.
    explicit ObserverList(std::function<void(Task)> post) : post_(std::move(post)) {}

    [[nodiscard]] ObservationRef add(std::function<void(Args...)> handler) {
        auto shared = std::make_shared<Handler>(std::move(handler));
        std::erase_if(handlers_, [](const auto& weak) { return weak.expired(); });
        handlers_.push_back(shared);
        return Subscription::keeping(std::move(shared));
    }

    // Queued rather than called: the teller may be in the middle of its own change.
    void tell(Args... args) {
        for (const auto& weak : handlers_) {
            if (weak.expired()) continue;
            post_([weak, args...] {
                if (auto live = weak.lock()) (*live)(args...);
            });
        }
    }

    // The subscribing process ended: its observers go with it.
    void clear() { handlers_.clear(); }

private:
    using Handler = std::function<void(Args...)>;

    std::function<void(Task)> post_;
    std::vector<std::weak_ptr<Handler>> handlers_;
};

}  // namespace platform

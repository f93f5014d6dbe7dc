// The agent's subscribers to one kind of change on the Linux desktop, told on the main queue.
// Subscribing, telling and ending all happen on the main thread, so nothing here is locked.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "Platform/Dispatch.h"
#include "Platform/Observation.h"

namespace linuxdesktop {

template <class... Args>
class MainObservers {
public:
    // The subscription ends with its handle, deliveries already queued included.
    platform::ObservationRef add(std::function<void(Args...)> handler) {
        auto shared = std::make_shared<Handler>(std::move(handler));
        std::erase_if(handlers_, [](const auto& weak) { return weak.expired(); });
        handlers_.push_back(shared);
        return std::make_unique<Handle>(std::move(shared));
    }

    // Queued rather than called: the teller may hold its own state mid-change.
    void tell(Args... args) {
        for (const auto& weak : handlers_) {
            if (weak.expired()) continue;
            platform::mainQueue()->async([weak, args...] {
                if (auto live = weak.lock()) (*live)(args...);
            });
        }
    }

private:
    using Handler = std::function<void(Args...)>;
    class Handle final : public platform::Observation {
    public:
        explicit Handle(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

    private:
        std::shared_ptr<Handler> handler_;
    };

    std::vector<std::weak_ptr<Handler>> handlers_;
};

}  // namespace linuxdesktop

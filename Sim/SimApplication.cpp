#include "Sim/SimApplication.h"

#include <algorithm>

#include "Sim/Desktop.h"

namespace sim {

struct SimApplication::Observer {
    std::function<void()> handler;
};

SimApplication::SimApplication(Desktop& desktop) : desktop_(desktop) {}

void SimApplication::terminate(const void* sender) {
    (void)sender;
    desktop_.requireMainQueue("NSApplication terminate:");
    desktop_.terminateAgent();
}

platform::Appearance SimApplication::effectiveAppearance() {
    desktop_.requireMainQueue("NSApplication effectiveAppearance");
    return appearance_;
}

platform::ObservationRef SimApplication::observeEffectiveAppearance(std::function<void()> handler) {
    desktop_.requireMainQueue("observing NSApplication effectiveAppearance");
    auto observer = std::make_shared<Observer>(Observer{std::move(handler)});
    std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
    observers_.push_back(observer);
    return platform::Subscription::keeping(std::move(observer));
}

void SimApplication::setAppearance(platform::Appearance appearance) {
    if (appearance == appearance_) return;
    appearance_ = appearance;
    for (const auto& weak : observers_) {
        desktop_.postToMain([weak] {
            // The lock keeps the observer alive through the call, even if the handler drops its
            // own observation. The handler gets no value: after two changes in quick succession it
            // may run twice and read the final appearance both times.
            if (auto observer = weak.lock()) observer->handler();
        });
    }
}

}  // namespace sim

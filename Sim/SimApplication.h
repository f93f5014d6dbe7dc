// The simulated application object: termination and the effective appearance.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "Platform/Application.h"

namespace sim {

class Desktop;

class SimApplication : public platform::Application {
public:
    explicit SimApplication(Desktop& desktop);

    void terminate(const void* sender) override;
    platform::Appearance effectiveAppearance() override;
    [[nodiscard]] platform::ObservationRef observeEffectiveAppearance(std::function<void()> handler) override;

    // World: the user switches between light and dark; observers hear of it on the main queue.
    void setAppearance(platform::Appearance appearance);

private:
    struct Observer;

    Desktop& desktop_;
    platform::Appearance appearance_ = platform::Appearance::aqua;
    std::vector<std::weak_ptr<Observer>> observers_;
};

}  // namespace sim

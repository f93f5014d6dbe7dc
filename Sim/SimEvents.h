// The simulated event system: the hardware (mouse buttons, modifier keys) and the global
// monitors that see copies of other applications' events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/Events.h"

namespace sim {

class Desktop;

// The platform's raw numbers that the hardware produces.
inline constexpr std::uint32_t kLeftMouseDown = 1;
inline constexpr std::uint32_t kLeftMouseUp = 2;
inline constexpr std::uint32_t kFlagsChanged = 12;
inline constexpr std::uint64_t kFunctionKeyFlag = 0x800000;

class SimEvents : public platform::Events {
public:
    explicit SimEvents(Desktop& desktop);

    std::optional<platform::MonitorToken> addGlobalMonitor(
        std::uint64_t mask, std::function<void(const platform::MonitorEvent&)> handler) override;
    void removeGlobalMonitor(platform::MonitorToken token) override;

    platform::EventTapRef createEventTap(std::uint32_t location, std::uint32_t placement, std::uint32_t options,
                                         std::uint64_t eventsOfInterest, platform::TapCallback callback,
                                         void* userInfo) override;
    platform::RunLoopSourceRef makeRunLoopSource(const platform::EventTapRef& tap, std::int64_t order) override;
    void enableTap(const platform::EventTapRef& tap, bool enable) override;
    std::optional<platform::KeyView> keyView(const platform::TapEventRef& event) override;
    std::optional<platform::Point> pointerLocation() override;
    platform::TapEventRef makeMouseEvent(std::uint32_t type, platform::Point location, std::uint32_t button) override;
    void postEvent(std::uint32_t tapLocation, const platform::TapEventRef& event) override;

    // Hardware. Each event first reaches the application under the pointer (the frontmost);
    // copies go to global monitors afterwards, unless it went to the agent's own windows.
    void leftMouseDown();
    void leftMouseUp();
    void flagsChanged(std::uint64_t modifierFlags);
    // A left click as the hardware sends it; with Fn: Fn down, press, release, Fn up.
    void click(bool withFunctionKey);

    std::uint64_t modifierFlags() const { return modifierFlags_; }
    std::vector<std::uint64_t> monitorMasks() const;
    // World: the next monitor installation fails.
    void failNextMonitorInstallation() { failNextMonitor_ = true; }

private:
    struct Monitor {
        std::uint64_t id;
        std::uint64_t mask;
        std::function<void(const platform::MonitorEvent&)> handler;
    };

    void deliverToMonitors(std::uint32_t type);
    void notSimulated(std::string_view call);

    Desktop& desktop_;
    std::vector<std::shared_ptr<Monitor>> monitors_;
    std::uint64_t nextMonitorId_ = 1;
    std::uint64_t modifierFlags_ = 0;
    bool failNextMonitor_ = false;
};

}  // namespace sim

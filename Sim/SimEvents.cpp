#include "Sim/SimEvents.h"

#include <string>

#include "Sim/Desktop.h"
#include "Sim/SimWorkspace.h"

namespace sim {

SimEvents::SimEvents(Desktop& desktop) : desktop_(desktop) {}

std::optional<platform::MonitorToken> SimEvents::addGlobalMonitor(
    std::uint64_t mask, std::function<void(const platform::MonitorEvent&)> handler) {
    desktop_.requireMainQueue("NSEvent addGlobalMonitorForEventsMatchingMask:handler:");
    if (failNextMonitor_) {
        failNextMonitor_ = false;
        return std::nullopt;
    }
    auto monitor = std::make_shared<Monitor>(Monitor{nextMonitorId_++, mask, std::move(handler)});
    monitors_.push_back(monitor);
    return platform::MonitorToken{monitor->id};
}

void SimEvents::removeGlobalMonitor(platform::MonitorToken token) {
    desktop_.requireMainQueue("NSEvent removeMonitor:");
    std::erase_if(monitors_, [&](const auto& monitor) { return monitor->id == token.id; });
}

void SimEvents::deliverToMonitors(std::uint32_t type) {
    // Global monitors only see events sent to other applications.
    if (desktop_.workspace().isAgentFrontmost()) return;
    platform::MonitorEvent copy{type, modifierFlags_};
    for (const auto& monitor : monitors_) {
        if ((monitor->mask & (std::uint64_t{1} << type)) == 0) continue;
        std::weak_ptr<Monitor> weak = monitor;
        desktop_.postToMain([weak, copy] {
            if (auto live = weak.lock()) live->handler(copy);
        });
    }
}

std::vector<std::uint64_t> SimEvents::monitorMasks() const {
    std::vector<std::uint64_t> masks;
    for (const auto& monitor : monitors_) masks.push_back(monitor->mask);
    return masks;
}

void SimEvents::leftMouseDown() { deliverToMonitors(kLeftMouseDown); }

void SimEvents::leftMouseUp() { deliverToMonitors(kLeftMouseUp); }

void SimEvents::flagsChanged(std::uint64_t modifierFlags) {
    modifierFlags_ = modifierFlags;
    deliverToMonitors(kFlagsChanged);
}

void SimEvents::click(bool withFunctionKey) {
    if (withFunctionKey) flagsChanged(modifierFlags_ | kFunctionKeyFlag);
    leftMouseDown();
    leftMouseUp();
    if (withFunctionKey) flagsChanged(modifierFlags_ & ~kFunctionKeyFlag);
}

// The keyboard event tap and synthetic events come with the keyboard simulation; until then a
// call is a loud failure rather than a quiet fake.
void SimEvents::notSimulated(std::string_view call) {
    desktop_.reportViolation(std::string(call) + " is not simulated by this desktop yet");
}

platform::EventTapRef SimEvents::createEventTap(std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t,
                                                platform::TapCallback, void*) {
    notSimulated("CGEventTapCreate");
    return nullptr;
}

platform::RunLoopSourceRef SimEvents::makeRunLoopSource(const platform::EventTapRef&, std::int64_t) {
    notSimulated("CFMachPortCreateRunLoopSource");
    return nullptr;
}

void SimEvents::enableTap(const platform::EventTapRef&, bool) { notSimulated("CGEventTapEnable"); }

std::optional<platform::KeyView> SimEvents::keyView(const platform::TapEventRef&) {
    notSimulated("NSEvent eventWithCGEvent:");
    return std::nullopt;
}

std::optional<platform::Point> SimEvents::pointerLocation() {
    notSimulated("CGEventCreate");
    return std::nullopt;
}

platform::TapEventRef SimEvents::makeMouseEvent(std::uint32_t, platform::Point, std::uint32_t) {
    notSimulated("CGEventCreateMouseEvent");
    return nullptr;
}

void SimEvents::postEvent(std::uint32_t, const platform::TapEventRef&) { notSimulated("CGEventPost"); }

}  // namespace sim

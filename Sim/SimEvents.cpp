#include "Sim/SimEvents.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <typeinfo>

#include "Sim/Desktop.h"
#include "Sim/SimAccessibility.h"
#include "Sim/SimInputSources.h"
#include "Sim/SimRunLoops.h"
#include "Sim/SimWorkspace.h"

namespace sim {

SimEvents::SimEvents(Desktop& desktop) : desktop_(desktop) {}

// Removes its monitor when destroyed (removeMonitor:), which the platform allows on the main
// queue only.
class SimEvents::MonitorHandle : public platform::Observation {
public:
    MonitorHandle(std::shared_ptr<Monitor> monitor, std::weak_ptr<SimEvents*> events)
        : monitor_(std::move(monitor)), events_(std::move(events)) {}
    MonitorHandle(const MonitorHandle&) = delete;
    MonitorHandle& operator=(const MonitorHandle&) = delete;
    ~MonitorHandle() override {
        if (auto events = events_.lock()) (*events)->desktop_.requireMainQueue("NSEvent removeMonitor:");
    }

private:
    std::shared_ptr<Monitor> monitor_;
    std::weak_ptr<SimEvents*> events_;
};

platform::ObservationRef SimEvents::addGlobalMonitor(std::uint64_t mask,
                                                     std::function<void(const platform::MonitorEvent&)> handler) {
    desktop_.requireMainQueue("NSEvent addGlobalMonitorForEventsMatchingMask:handler:");
    if (failNextMonitor_) {
        failNextMonitor_ = false;
        return nullptr;
    }
    auto monitor = std::make_shared<Monitor>(Monitor{mask, std::move(handler)});
    std::erase_if(monitors_, [](const auto& weak) { return weak.expired(); });
    monitors_.push_back(monitor);
    return std::make_unique<MonitorHandle>(std::move(monitor), self_);
}

std::vector<std::shared_ptr<SimEvents::Monitor>> SimEvents::liveMonitors() const {
    std::vector<std::shared_ptr<Monitor>> live;
    for (const auto& weak : monitors_) {
        if (auto monitor = weak.lock()) live.push_back(std::move(monitor));
    }
    return live;
}

void SimEvents::endAgentProcess() {
    monitors_.clear();
    taps_.clear();
}

void SimEvents::deliverToMonitors(std::uint32_t type) {
    // Global monitors only see events sent to other applications.
    if (desktop_.workspace().isAgentFrontmost()) return;
    platform::MonitorEvent copy{type, modifierFlags_};
    for (const auto& monitor : liveMonitors()) {
        if ((monitor->mask & (std::uint64_t{1} << type)) == 0) continue;
        std::weak_ptr<Monitor> weak = monitor;
        // A monitor removed before the copy arrives hears nothing.
        desktop_.postToMain([weak, copy] {
            if (auto live = weak.lock()) live->handler(copy);
        });
    }
}

std::vector<std::uint64_t> SimEvents::monitorMasks() const {
    std::vector<std::uint64_t> masks;
    for (const auto& monitor : liveMonitors()) masks.push_back(monitor->mask);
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

namespace {

// A Core Graphics event of the simulated desktop: a key event, a mouse event or a tap notice.
class SimTapEvent final : public platform::TapEvent {
public:
    SimTapEvent(std::uint32_t type, KeyStroke stroke) : type(type), stroke(std::move(stroke)) {}
    std::uint32_t type;
    KeyStroke stroke;
    platform::Point location;
    std::uint32_t button = 0;
};

// How an application shows a key it got: its text, or the shortcut it makes.
std::string typedText(const KeyStroke& stroke) {
    std::string prefix;
    if ((stroke.modifierFlags & kControlFlag) != 0) prefix += "⌃";
    if ((stroke.modifierFlags & kOptionFlag) != 0) prefix += "⌥";
    if ((stroke.modifierFlags & kCommandFlag) != 0) prefix += "⌘";
    if (prefix.empty()) return stroke.characters.empty() ? "key " + std::to_string(stroke.keyCode) : stroke.characters;
    if ((stroke.modifierFlags & kShiftFlag) != 0) prefix += "⇧";
    std::string key = stroke.charactersIgnoringModifiers;
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return prefix + (key.empty() ? "key " + std::to_string(stroke.keyCode) : key);
}

}  // namespace

// An event tap (the machine port). Its run-loop sources keep it, as on the platform: a tap
// whose source is still on a run loop goes on seeing events after its handle is dropped, until
// it is invalidated.
class SimEvents::Tap : public platform::EventTap {
public:
    explicit Tap(std::weak_ptr<SimEvents*> events) : events_(std::move(events)) {}
    Tap(const Tap&) = delete;
    Tap& operator=(const Tap&) = delete;
    ~Tap() override {
        // No source is left: each one keeps its tap.
        if (auto events = events_.lock()) {
            (*events)->tapTeardown_.push_back(TapTeardownStep{TapTeardownStep::Kind::released, false, !isValid});
        }
    }

    std::uint32_t location = 0;
    std::uint32_t options = 0;
    std::uint64_t mask = 0;
    platform::TapCallback callback = nullptr;
    void* userInfo = nullptr;
    bool isEnabled = true;
    std::string name;  // "tap 1": how the transcript names it
    bool isValid = true;
    std::vector<std::weak_ptr<TapSource>> sources;

private:
    std::weak_ptr<SimEvents*> events_;
};

class SimEvents::TapSource : public platform::RunLoopSource {
public:
    explicit TapSource(std::shared_ptr<Tap> tap) : tap(std::move(tap)) {}
    std::shared_ptr<Tap> tap;
};

platform::EventTapRef SimEvents::createEventTap(std::uint32_t location, std::uint32_t placement, std::uint32_t options,
                                                std::uint64_t eventsOfInterest, platform::TapCallback callback,
                                                void* userInfo) {
    // An active keyboard tap needs the user's accessibility trust; the platform just refuses.
    if (failNextTap_ || !desktop_.accessibility().isTrusted() || callback == nullptr) {
        failNextTap_ = false;
        return nullptr;
    }
    auto tap = std::make_shared<Tap>(self_);
    tap->location = location;
    tap->options = options;
    tap->mask = eventsOfInterest;
    tap->callback = callback;
    tap->userInfo = userInfo;
    tap->name = "tap " + std::to_string(++tapsMade_);
    std::erase_if(taps_, [](const auto& existing) { return existing.expired(); });
    if (placement == kTailAppendEventTap) {
        taps_.push_back(tap);
    } else {
        taps_.insert(taps_.begin(), tap);
    }
    return tap;
}

platform::RunLoopSourceRef SimEvents::makeRunLoopSource(const platform::EventTapRef& tap, std::int64_t) {
    auto simTap = std::dynamic_pointer_cast<Tap>(tap);
    if (failNextSource_ || !simTap) {
        failNextSource_ = false;
        return nullptr;
    }
    auto source = std::make_shared<TapSource>(simTap);
    simTap->sources.push_back(source);
    return source;
}

void SimEvents::enableTap(const platform::EventTapRef& tap, bool enable) {
    if (auto simTap = std::dynamic_pointer_cast<Tap>(tap)) setEnabled(*simTap, enable, "by its process");
}

void SimEvents::setEnabled(Tap& tap, bool enabled, std::string_view why) {
    if (tap.isEnabled == enabled) return;
    tap.isEnabled = enabled;
    if (enabled) {
        desktop_.record(EffectKind::tapEnabled, tap.name);
    } else {
        desktop_.record(EffectKind::tapDisabled, tap.name, std::string(why));
    }
}

void SimEvents::invalidateTap(const platform::EventTapRef& tap) {
    auto simTap = std::dynamic_pointer_cast<Tap>(tap);
    if (!simTap || !simTap->isValid) return;
    simTap->isValid = false;
    bool onMainLoop = std::any_of(simTap->sources.begin(), simTap->sources.end(), [&](const auto& weak) {
        auto source = weak.lock();
        return source && desktop_.runLoops().main().isServicing(source.get());
    });
    tapTeardown_.push_back(TapTeardownStep{TapTeardownStep::Kind::invalidated, onMainLoop, true});
}

std::optional<platform::KeyView> SimEvents::keyView(const platform::TapEventRef& event) {
    // Every key asks: SimTapEvent is final, so its exact type is the test (no walk of the class
    // tree as a cast makes).
    const platform::TapEvent* given = event.get();
    const auto* simEvent =
        given && typeid(*given) == typeid(SimTapEvent) ? static_cast<const SimTapEvent*>(given) : nullptr;
    if (simEvent == nullptr || (simEvent->type != kKeyDown && simEvent->type != kKeyUp) ||
        !simEvent->stroke.isConvertible) {
        return std::nullopt;
    }
    const KeyStroke& stroke = simEvent->stroke;
    return platform::KeyView{stroke.keyCode, stroke.charactersIgnoringModifiers, stroke.isARepeat,
                             stroke.modifierFlags};
}

platform::TapEventRef SimEvents::makeKeyEvent(std::uint32_t type, const KeyStroke& stroke) const {
    return std::make_shared<SimTapEvent>(type, stroke);
}

bool SimEvents::seesEvents(const Tap& tap, std::uint32_t type) const {
    if (!tap.isValid || !tap.isEnabled || (tap.mask & (std::uint64_t{1} << type)) == 0) return false;
    // Only the main run loop is ever run; a source elsewhere, or in a mode it does not run
    // in, delivers nothing.
    return std::any_of(tap.sources.begin(), tap.sources.end(), [&](const auto& weak) {
        auto source = weak.lock();
        return source && desktop_.runLoops().main().isServicing(source.get());
    });
}

std::size_t SimEvents::tapCount() const {
    return static_cast<std::size_t>(
        std::count_if(taps_.begin(), taps_.end(), [](const auto& weak) { return !weak.expired(); }));
}

std::size_t SimEvents::activeKeyTapCount() const {
    return static_cast<std::size_t>(std::count_if(taps_.begin(), taps_.end(), [&](const auto& weak) {
        auto tap = weak.lock();
        return tap && seesEvents(*tap, kKeyDown);
    }));
}

void SimEvents::keyDown(const KeyStroke& stroke) { deliverKey(kKeyDown, stroke); }

void SimEvents::keyUp(const KeyStroke& stroke) { deliverKey(kKeyUp, stroke); }

void SimEvents::deliverKey(std::uint32_t type, const KeyStroke& stroke) {
    auto event = makeKeyEvent(type, stroke);
    bool anyTap = !desktop_.scheduler().isStopped() && std::any_of(taps_.begin(), taps_.end(), [&](const auto& weak) {
        auto tap = weak.lock();
        return tap && seesEvents(*tap, type);
    });
    if (!anyTap) {
        deliverToApplication(type, event);
        deliverToMonitors(type);
        return;
    }
    // The tap's callback runs when the main run loop gets to it; the key waits until then.
    platform::Time arrival = desktop_.now();
    desktop_.postToMain([this, type, event, arrival] { passThroughTaps(type, event, arrival); });
}

namespace {
std::string describedSpan(platform::Duration span) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3fs", std::chrono::duration<double>(span).count());
    return text;
}
}  // namespace

void SimEvents::passThroughTaps(std::uint32_t type, platform::TapEventRef event, platform::Time arrival) {
    std::vector<std::shared_ptr<Tap>> order;
    for (const auto& weak : taps_) {
        if (auto tap = weak.lock()) order.push_back(std::move(tap));
    }
    // Hardware events meet the taps where they enter the window server first, then the
    // session's; within a location, in placement order.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a->location < b->location; });
    // The platform times a tap from the moment the event reaches it: the time the event waited
    // for the main thread counts as much as the callback's own.
    platform::Time reached = arrival;
    for (const auto& tap : order) {
        if (!seesEvents(*tap, type)) continue;
        platform::TapEventRef result = tap->callback(tap.get(), type, event, tap->userInfo);
        platform::Time answered = desktop_.now();
        if (answered - reached > tapTimeout_) {
            setEnabled(*tap, false,
                       "timeout: answered after " + describedSpan(answered - reached) + ", over the " +
                           describedSpan(tapTimeout_) + " limit");
            sendNotice(tap, kTapDisabledByTimeout);
        }
        reached = answered;
        if (tap->options == kListenOnlyTapOption) continue;
        // An active filter may replace the event, or drop it by giving none.
        if (!result) return;
        event = std::move(result);
    }
    deliverToApplication(type, event);
    deliverToMonitors(type);
}

void SimEvents::sendNotice(const std::shared_ptr<Tap>& tap, std::uint32_t notice) {
    std::weak_ptr<Tap> weak = tap;
    desktop_.postToMain([weak, notice] {
        auto live = weak.lock();
        if (!live || !live->isValid) return;
        auto event = std::make_shared<SimTapEvent>(notice, KeyStroke{});
        (void)live->callback(live.get(), notice, event, live->userInfo);
    });
}

void SimEvents::disableTapsByUserInput() {
    for (const auto& weak : taps_) {
        auto tap = weak.lock();
        if (!tap || !tap->isValid || !tap->isEnabled) continue;
        setEnabled(*tap, false, "secure text entry");
        sendNotice(tap, kTapDisabledByUserInput);
    }
}

void SimEvents::deliverToApplication(std::uint32_t type, const platform::TapEventRef& event) {
    // The application types what it gets, with the input source current when it arrives.
    if (type != kKeyDown) return;
    const auto* simEvent = dynamic_cast<const SimTapEvent*>(event.get());
    if (simEvent == nullptr) return;
    TypedKey typed;
    typed.time = desktop_.now();
    typed.text = typedText(simEvent->stroke);
    typed.keyCode = simEvent->stroke.keyCode;
    typed.inputSource = desktop_.inputSources().currentIdentifier();
    auto front = desktop_.workspace().frontmostApplication();
    if (front) typed.bundleIdentifier = front->bundleIdentifier;
    std::string in = !front                   ? "no application"
                     : typed.bundleIdentifier ? *typed.bundleIdentifier
                                              : "an application without bundle identifier (pid " +
                                                    std::to_string(front->processIdentifier) + ")";
    std::string detail = "with " + typed.inputSource.value_or("no input source") + " in " + in;
    typed_.push_back(typed);
    desktop_.record(EffectKind::keyTyped, "\"" + typed.text + "\"", std::move(detail));
}

std::optional<platform::Point> SimEvents::pointerLocation() { return pointer_; }

platform::TapEventRef SimEvents::makeMouseEvent(std::uint32_t type, platform::Point location, std::uint32_t button) {
    auto event = std::make_shared<SimTapEvent>(type, KeyStroke{});
    event->location = location;
    event->button = button;
    return event;
}

void SimEvents::postEvent(std::uint32_t tapLocation, const platform::TapEventRef& event) {
    const auto* simEvent = dynamic_cast<const SimTapEvent*>(event.get());
    if (simEvent == nullptr) return;
    char where[64];
    std::snprintf(where, sizeof where, "at (%g, %g)", simEvent->location.x, simEvent->location.y);
    desktop_.record(EffectKind::mouseEventPosted, "type " + std::to_string(simEvent->type),
                    std::string(where) + ", button " + std::to_string(simEvent->button) + ", tap location " +
                        std::to_string(tapLocation));
}

}  // namespace sim

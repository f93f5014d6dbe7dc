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
    // Removing the monitor (removeMonitor:) is allowed on the main queue only.
    return platform::Subscription([monitor = std::move(monitor), events = std::weak_ptr<SimEvents*>(self_)]() mutable {
        if (auto live = events.lock()) (*live)->desktop_.requireMainQueue("NSEvent removeMonitor:");
        monitor.reset();
    });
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
    chain_.clear();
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

void SimEvents::leftMouseDown() { deliverToMonitors(platform::kLeftMouseDown); }

void SimEvents::leftMouseUp() { deliverToMonitors(platform::kLeftMouseUp); }

void SimEvents::flagsChanged(std::uint64_t modifierFlags) {
    modifierFlags_ = modifierFlags;
    deliverToMonitors(platform::kFlagsChanged);
}

void SimEvents::click(bool withFunctionKey) {
    if (withFunctionKey) flagsChanged(modifierFlags_ | platform::kFunctionKeyFlag);
    leftMouseDown();
    leftMouseUp();
    if (withFunctionKey) flagsChanged(modifierFlags_ & ~platform::kFunctionKeyFlag);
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
    if ((stroke.modifierFlags & platform::kControlFlag) != 0) prefix += "⌃";
    if ((stroke.modifierFlags & platform::kOptionFlag) != 0) prefix += "⌥";
    if ((stroke.modifierFlags & platform::kCommandFlag) != 0) prefix += "⌘";
    if (prefix.empty()) return stroke.characters.empty() ? "key " + std::to_string(stroke.keyCode) : stroke.characters;
    if ((stroke.modifierFlags & platform::kShiftFlag) != 0) prefix += "⇧";
    std::string key = stroke.charactersIgnoringModifiers;
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return prefix + (key.empty() ? "key " + std::to_string(stroke.keyCode) : key);
}

}  // namespace

// An event tap (the machine port). Its run-loop sources keep it, as on the platform: a tap
// whose source is still on a run loop goes on seeing events after its handle is dropped, until
// it is invalidated.
class SimEvents::Tap : public platform::ChainTap {
public:
    Tap(std::weak_ptr<SimEvents*> events, std::uint32_t location, std::uint32_t options, std::uint64_t mask,
        platform::TapCallback callback, void* userInfo)
        : ChainTap(location, options, mask, callback, userInfo), events_(std::move(events)) {}
    Tap(const Tap&) = delete;
    Tap& operator=(const Tap&) = delete;
    ~Tap() override {
        // No source is left: each one keeps its tap.
        if (auto events = events_.lock()) {
            (*events)->tapTeardown_.push_back(
                TapTeardownStep{TapTeardownStep::Kind::released, false, !(*events)->chain_.isValid(*this)});
        }
    }

    // Only the main run loop is ever run; a source elsewhere, or in a mode it does not run
    // in, delivers nothing.
    bool isOnMainRunLoop() const override;

    std::string name;  // "tap 1": how the transcript names it
    std::optional<std::vector<platform::HeldKey>> heldKeys;
    std::vector<std::weak_ptr<TapSource>> sources;

private:
    std::weak_ptr<SimEvents*> events_;
};

class SimEvents::TapSource : public platform::RunLoopSource {
public:
    explicit TapSource(std::shared_ptr<Tap> tap) : tap(std::move(tap)) {}
    std::shared_ptr<Tap> tap;
};

bool SimEvents::Tap::isOnMainRunLoop() const {
    auto events = events_.lock();
    if (!events) return false;
    return std::any_of(sources.begin(), sources.end(), [&](const auto& weak) {
        auto source = weak.lock();
        return source && (*events)->desktop_.runLoops().main().isServicing(source.get());
    });
}

platform::EventTapRef SimEvents::createEventTap(std::uint32_t location, std::uint32_t placement, std::uint32_t options,
                                                std::uint64_t eventsOfInterest, platform::TapCallback callback,
                                                void* userInfo) {
    // An active keyboard tap needs the user's accessibility trust; the platform just refuses.
    if (failNextTap_ || !desktop_.accessibility().isTrusted() || callback == nullptr) {
        failNextTap_ = false;
        return nullptr;
    }
    auto tap = std::make_shared<Tap>(self_, location, options, eventsOfInterest, callback, userInfo);
    tap->name = "tap " + std::to_string(++tapsMade_);
    chain_.add(tap, placement);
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
    auto simTap = std::dynamic_pointer_cast<Tap>(tap);
    if (simTap && chain_.setEnabled(*simTap, enable)) recordEnabled(*simTap, enable, "by its process");
}

void SimEvents::setHeldKeys(const platform::EventTapRef& tap, std::span<const platform::HeldKey> keys) {
    if (auto simTap = std::dynamic_pointer_cast<Tap>(tap)) simTap->heldKeys.emplace(keys.begin(), keys.end());
}

std::optional<std::vector<platform::HeldKey>> SimEvents::heldKeysOfKeyTap() const {
    for (const auto& tap : chain_.taps()) {
        if (chain_.sees(*tap, platform::kKeyDown)) return std::static_pointer_cast<Tap>(tap)->heldKeys;
    }
    return std::nullopt;
}

void SimEvents::recordEnabled(const Tap& tap, bool enabled, std::string_view why) {
    if (enabled) {
        desktop_.record(EffectKind::tapEnabled, tap.name);
    } else {
        desktop_.record(EffectKind::tapDisabled, tap.name, std::string(why));
    }
}

void SimEvents::invalidateTap(const platform::EventTapRef& tap) {
    auto simTap = std::dynamic_pointer_cast<Tap>(tap);
    if (!simTap || !chain_.invalidate(*simTap)) return;
    tapTeardown_.push_back(TapTeardownStep{TapTeardownStep::Kind::invalidated, simTap->isOnMainRunLoop(), true});
}

std::optional<platform::KeyView> SimEvents::keyView(const platform::TapEventRef& event) {
    // Every key asks: SimTapEvent is final, so its exact type is the test (no walk of the class
    // tree as a cast makes).
    const platform::TapEvent* given = event.get();
    const auto* simEvent =
        given && typeid(*given) == typeid(SimTapEvent) ? static_cast<const SimTapEvent*>(given) : nullptr;
    if (simEvent == nullptr || (simEvent->type != platform::kKeyDown && simEvent->type != platform::kKeyUp) ||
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

std::size_t SimEvents::tapCount() const { return chain_.taps().size(); }

std::size_t SimEvents::activeKeyTapCount() const { return chain_.countSeeing(platform::kKeyDown); }

void SimEvents::keyDown(const KeyStroke& stroke) { deliverKey(platform::kKeyDown, stroke); }

void SimEvents::keyUp(const KeyStroke& stroke) { deliverKey(platform::kKeyUp, stroke); }

void SimEvents::deliverKey(std::uint32_t type, const KeyStroke& stroke) {
    auto event = makeKeyEvent(type, stroke);
    const bool anyTap = !desktop_.scheduler().isStopped() && chain_.anySees(type);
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

namespace {
// The simulated platform's side of a passage: its clock, and what it does with a tap it disabled.
class SimPassage final : public platform::TapPassage {
public:
    SimPassage(Desktop& desktop,
               std::function<void(const std::shared_ptr<platform::ChainTap>&, platform::Duration)> disabled)
        : desktop_(desktop), disabled_(std::move(disabled)) {}
    platform::Time now() override { return desktop_.now(); }
    void disabledByTimeout(const std::shared_ptr<platform::ChainTap>& tap, platform::Duration waited) override {
        disabled_(tap, waited);
    }

private:
    Desktop& desktop_;
    std::function<void(const std::shared_ptr<platform::ChainTap>&, platform::Duration)> disabled_;
};
}  // namespace

void SimEvents::passThroughTaps(std::uint32_t type, platform::TapEventRef event, platform::Time arrival) {
    SimPassage passage(desktop_, [this](const std::shared_ptr<platform::ChainTap>& tap, platform::Duration waited) {
        auto simTap = std::static_pointer_cast<Tap>(tap);
        recordEnabled(
            *simTap, false,
            "timeout: answered after " + describedSpan(waited) + ", over the " + describedSpan(tapTimeout_) + " limit");
        sendNotice(simTap, platform::kTapDisabledByTimeout);
    });
    // The platform times a tap from the moment the event reaches it: the time the event waited
    // for the main thread counts as much as the callback's own.
    event = chain_.pass(type, std::move(event), arrival, tapTimeout_, passage);
    if (!event) return;
    deliverToApplication(type, event);
    deliverToMonitors(type);
}

void SimEvents::sendNotice(const std::shared_ptr<Tap>& tap, std::uint32_t notice) {
    std::weak_ptr<Tap> weak = tap;
    desktop_.postToMain([this, weak, notice] {
        if (auto live = weak.lock()) chain_.notify(live, notice, std::make_shared<SimTapEvent>(notice, KeyStroke{}));
    });
}

void SimEvents::disableTapsByUserInput() {
    for (const auto& tap : chain_.taps()) {
        auto simTap = std::static_pointer_cast<Tap>(tap);
        if (!chain_.setEnabled(*simTap, false)) continue;
        recordEnabled(*simTap, false, "secure text entry");
        sendNotice(simTap, platform::kTapDisabledByUserInput);
    }
}

void SimEvents::deliverToApplication(std::uint32_t type, const platform::TapEventRef& event) {
    // The application types what it gets, with the input source current when it arrives.
    if (type != platform::kKeyDown) return;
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

#include "Linux/XEvents.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <glib.h>
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <span>
#include <typeinfo>
#include <utility>

#include "Linux/LinuxDispatch.h"
#include "Linux/LoopSource.h"
#include "Linux/XErrorTrap.h"
#include "Platform/TapChain.h"

namespace linuxdesktop {

namespace {
std::optional<std::string> displayName(const std::optional<std::string>& given) {
    if (given) return given;
    const char* name = g_getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return std::nullopt;
    return std::string(name);
}

// A key or mouse event of the X desktop, or a tap notice.
class XTapEvent final : public platform::TapEvent {
public:
    explicit XTapEvent(std::uint32_t type) : type(type) {}
    std::uint32_t type;
    platform::KeyView key;
    platform::Point location;
    std::uint32_t button = 0;
};

const XTapEvent* asXEvent(const platform::TapEventRef& event) {
    const platform::TapEvent* given = event.get();
    if (given == nullptr || typeid(*given) != typeid(XTapEvent)) return nullptr;
    return static_cast<const XTapEvent*>(given);
}

// A line for whoever reads the agent's output, and the system log.
void warn(std::string_view line) {
    std::fprintf(stderr, "vanekey-agent: %.*s\n", static_cast<int>(line.size()), line.data());
    syslog(LOG_WARNING, "%.*s", static_cast<int>(line.size()), line.data());
}
}  // namespace

// The main thread's side of the events: the taps, the monitors, and what the reader should grab.
struct XEvents::Core final : XInputReceiver, std::enable_shared_from_this<Core> {
    Core(XEventsOptions options, platform::QueueRef mainQueue) : options(options), mainQueue(std::move(mainQueue)) {}

    const XEventsOptions options;
    const platform::QueueRef mainQueue;
    platform::TapChain chain;
    // True while the chain runs a callback for an event that is not held (main queue).
    std::atomic<bool> runningUnheldCallback{false};

    struct Monitor {
        std::uint64_t mask;
        std::function<void(const platform::MonitorEvent&)> handler;
    };
    std::vector<std::weak_ptr<Monitor>> monitors;  // main queue

    mutable std::mutex readerMutex;
    std::unique_ptr<XReader> reader;
    std::optional<std::vector<HeldKey>> grabsRequested;  // what the reader was last asked for

    // Any thread: the keys of the taps that see key-downs are grabbed, and no other.
    void updateGrabs();

    void stop() {
        chain.invalidateAll();
        std::unique_ptr<XReader> ending;
        {
            std::lock_guard lock(readerMutex);
            ending = std::move(reader);
        }
    }

    void receive(std::span<XInput> batch) override;
    void pass(XInput& input);
    void tapDisabled(const std::shared_ptr<platform::ChainTap>& tap);
};

// The connection for the pointer and XTest, opened when first needed, from any thread.
struct XEvents::SideConnection {
    explicit SideConnection(std::optional<std::string> name) : displayName(std::move(name)) {}
    ~SideConnection() {
        if (display != nullptr) XCloseDisplay(display);
    }
    SideConnection(const SideConnection&) = delete;
    SideConnection& operator=(const SideConnection&) = delete;
    // Called with the mutex held.
    Display* open() {
        if (display == nullptr && displayName) display = XOpenDisplay(displayName->c_str());
        return display;
    }
    std::mutex mutex;
    Display* display = nullptr;
    const std::optional<std::string> displayName;
};

class XEvents::Tap final : public platform::ChainTap {
public:
    Tap(std::weak_ptr<Core> core, std::uint32_t location, std::uint32_t options, std::uint64_t mask,
        platform::TapCallback callback, void* userInfo)
        : ChainTap(location, options, mask, callback, userInfo), core(std::move(core)) {}
    ~Tap() override {
        if (auto owner = core.lock()) owner->updateGrabs();
    }
    Tap(const Tap&) = delete;
    Tap& operator=(const Tap&) = delete;

    bool isOnMainRunLoop() const override { return sourcesOnMain.load() > 0; }

    const std::weak_ptr<Core> core;
    std::atomic<int> sourcesOnMain{0};
    std::mutex heldMutex;
    std::vector<HeldKey> held;  // guarded by heldMutex
};

void XEvents::Core::updateGrabs() {
    std::vector<HeldKey> wanted;
    for (const auto& tap : chain.taps()) {
        if (!chain.sees(*tap, platform::kKeyDown)) continue;
        auto& known = static_cast<Tap&>(*tap);
        std::lock_guard lock(known.heldMutex);
        for (const HeldKey& key : known.held) {
            if (std::find(wanted.begin(), wanted.end(), key) == wanted.end()) wanted.push_back(key);
        }
    }
    std::lock_guard lock(readerMutex);
    if (!reader || grabsRequested == wanted) return;
    grabsRequested = wanted;
    reader->requestGrabs(std::move(wanted));
}

// The tap's run-loop source: while it is on the main run loop, its tap sees events.
class XEvents::TapSource final : public LoopSource {
public:
    explicit TapSource(std::shared_ptr<Tap> tap) : tap_(std::move(tap)) {}
    ~TapSource() override {
        if (isOnMain_) detach();
    }
    TapSource(const TapSource&) = delete;
    TapSource& operator=(const TapSource&) = delete;

    void attach(bool onMainRunLoop) override {
        if (!onMainRunLoop || isOnMain_) return;
        isOnMain_ = true;
        ++tap_->sourcesOnMain;
        if (auto owner = tap_->core.lock()) owner->updateGrabs();
    }
    void detach() override {
        if (!isOnMain_) return;
        isOnMain_ = false;
        --tap_->sourcesOnMain;
        if (auto owner = tap_->core.lock()) owner->updateGrabs();
    }

private:
    std::shared_ptr<Tap> tap_;
    bool isOnMain_ = false;
};

namespace {
// The X desktop's side of a passage: the monotonic clock, a held key the reader stopped waiting
// for, and a tap disabled for its late answer.
class XPassage final : public platform::TapPassage {
public:
    XPassage(XEvents::Core& core, const HeldAnswer* answer) : core_(core), answer_(answer) {}
    platform::Time now() override { return monotonicNow(); }
    bool hasGoneOn() override { return answer_ != nullptr && answer_->isExpired(); }
    void disabledByTimeout(const std::shared_ptr<platform::ChainTap>& tap, platform::Duration) override {
        core_.tapDisabled(tap);
    }

private:
    XEvents::Core& core_;
    const HeldAnswer* answer_;
};
}  // namespace

void XEvents::Core::tapDisabled(const std::shared_ptr<platform::ChainTap>& tap) {
    updateGrabs();
    std::weak_ptr<platform::ChainTap> weakTap = tap;
    std::weak_ptr<Core> weakCore = weak_from_this();
    mainQueue->async([weakTap, weakCore] {
        auto live = weakTap.lock();
        auto core = weakCore.lock();
        if (!live || !core) return;
        auto notice = std::make_shared<XTapEvent>(platform::kTapDisabledByTimeout);
        core->chain.notify(live, platform::kTapDisabledByTimeout, notice);
    });
}

void XEvents::Core::receive(std::span<XInput> batch) {
    for (XInput& input : batch) {
        switch (input.kind) {
            case XInput::Kind::notice:
                warn(input.text);
                break;
            case XInput::Kind::grabs:
                // G_MESSAGES_DEBUG=vanekey shows when the grabs follow the front application.
                g_log("vanekey", G_LOG_LEVEL_DEBUG, "X key grabs: %s", input.text.c_str());
                break;
            case XInput::Kind::monitor: {
                const platform::MonitorEvent copy{input.type, input.modifierFlags};
                std::erase_if(monitors, [](const auto& weak) { return weak.expired(); });
                // A monitor removed by another's handler hears nothing more.
                const std::vector<std::weak_ptr<Monitor>> listening = monitors;
                for (const auto& weak : listening) {
                    auto monitor = weak.lock();
                    if (monitor && (monitor->mask & platform::eventMaskBit(input.type)) != 0) monitor->handler(copy);
                }
                break;
            }
            case XInput::Kind::key:
            case XInput::Kind::heldKey:
                pass(input);
                break;
        }
    }
}

void XEvents::Core::pass(XInput& input) {
    const bool isHeld = input.kind == XInput::Kind::heldKey;
    if (!chain.anySees(input.type)) {
        if (isHeld) input.answer->answer(false);
        return;
    }
    auto event = std::make_shared<XTapEvent>(input.type);
    event->key = std::move(input.key);
    XPassage passage(*this, input.answer.get());
    if (!isHeld) runningUnheldCallback = true;
    const bool isDropped =
        chain.pass(input.type, std::move(event), input.arrival, options.tapTimeout, passage) == nullptr;
    runningUnheldCallback = false;
    if (isHeld) input.answer->answer(isDropped);
}

XEvents::XEvents(platform::QueueRef mainQueue, XEventsOptions options, const std::optional<std::string>& display)
    : options_(options), core_(std::make_shared<Core>(options_, std::move(mainQueue))) {
    const std::optional<std::string> name = displayName(display);
    side_ = std::make_unique<SideConnection>(name);
    if (!name || probe(name)) return;
    auto reader = XReader::start(*name, XReaderOptions{options_.functionModifierMask, options_.tapTimeout}, core_,
                                 core_->mainQueue);
    std::lock_guard lock(core_->readerMutex);
    core_->reader = std::move(reader);
}

XEvents::~XEvents() { core_->stop(); }

std::optional<std::string> XEvents::probe(const std::optional<std::string>& display) {
    std::optional<std::string> name = displayName(display);
    if (!name) return "no X display: DISPLAY is not set (an X11 session is needed; under Wayland, none is served)";
    Display* x = XOpenDisplay(name->c_str());
    if (x == nullptr) return "cannot open the X display " + *name + ": start an X server (for example Xvfb) there";
    std::optional<std::string> missing;
    int opcode = 0;
    int event = 0;
    int error = 0;
    int major = 2;
    int minor = 2;
    int xkbMajor = XkbMajorVersion;
    int xkbMinor = XkbMinorVersion;
    if (!XQueryExtension(x, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(x, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2)) {
        missing = "the X server " + *name + " lacks XInput 2.2, which the keyboard tap needs";
    } else if (!XTestQueryExtension(x, &event, &error, &major, &minor)) {
        missing = "the X server " + *name + " lacks the XTEST extension, which synthetic mouse events need";
    } else if (!XkbQueryExtension(x, &opcode, &event, &error, &xkbMajor, &xkbMinor)) {
        missing = "the X server " + *name + " lacks the XKEYBOARD extension";
    }
    XCloseDisplay(x);
    return missing;
}

platform::ObservationRef XEvents::addGlobalMonitor(std::uint64_t mask,
                                                   std::function<void(const platform::MonitorEvent&)> handler) {
    requireMainThread("NSEvent addGlobalMonitorForEventsMatchingMask:handler:");
    {
        std::lock_guard lock(core_->readerMutex);
        if (!core_->reader || !handler) return nullptr;
    }
    auto monitor = std::make_shared<Core::Monitor>(Core::Monitor{mask, std::move(handler)});
    std::erase_if(core_->monitors, [](const auto& weak) { return weak.expired(); });
    core_->monitors.push_back(monitor);
    // Removing the monitor (removeMonitor:) is a main-queue call.
    return platform::Subscription([monitor = std::move(monitor)]() mutable {
        requireMainThread("NSEvent removeMonitor:");
        monitor.reset();
    });
}

platform::EventTapRef XEvents::createEventTap(std::uint32_t location, std::uint32_t placement, std::uint32_t options,
                                              std::uint64_t eventsOfInterest, platform::TapCallback callback,
                                              void* userInfo) {
    {
        std::lock_guard lock(core_->readerMutex);
        if (!core_->reader || callback == nullptr) return nullptr;
    }
    auto tap = std::make_shared<Tap>(core_, location, options, eventsOfInterest, callback, userInfo);
    core_->chain.add(tap, placement);
    return tap;
}

platform::RunLoopSourceRef XEvents::makeRunLoopSource(const platform::EventTapRef& tap, std::int64_t) {
    auto known = std::dynamic_pointer_cast<Tap>(tap);
    if (!known) return nullptr;
    return std::make_shared<TapSource>(std::move(known));
}

void XEvents::enableTap(const platform::EventTapRef& tap, bool enable) {
    auto known = std::dynamic_pointer_cast<Tap>(tap);
    if (known && core_->chain.setEnabled(*known, enable)) core_->updateGrabs();
}

void XEvents::setHeldKeys(const platform::EventTapRef& tap, std::span<const platform::HeldKey> keys) {
    auto known = std::dynamic_pointer_cast<Tap>(tap);
    if (!known) return;
    {
        std::lock_guard lock(known->heldMutex);
        known->held.assign(keys.begin(), keys.end());
    }
    core_->updateGrabs();
}

void XEvents::invalidateTap(const platform::EventTapRef& tap) {
    auto known = std::dynamic_pointer_cast<Tap>(tap);
    if (known && core_->chain.invalidate(*known)) core_->updateGrabs();
}

std::optional<platform::KeyView> XEvents::keyView(const platform::TapEventRef& event) {
    const XTapEvent* known = asXEvent(event);
    if (known == nullptr || (known->type != platform::kKeyDown && known->type != platform::kKeyUp)) return std::nullopt;
    return known->key;
}

std::optional<platform::Point> XEvents::pointerLocation() {
    std::lock_guard lock(side_->mutex);
    Display* side = side_->open();
    if (side == nullptr) return std::nullopt;
    Window rootReturn = 0;
    Window child = 0;
    int rootX = 0;
    int rootY = 0;
    int windowX = 0;
    int windowY = 0;
    unsigned state = 0;
    if (!XQueryPointer(side, DefaultRootWindow(side), &rootReturn, &child, &rootX, &rootY, &windowX, &windowY,
                       &state)) {
        return std::nullopt;
    }
    return platform::Point{static_cast<double>(rootX), static_cast<double>(rootY)};
}

platform::TapEventRef XEvents::makeMouseEvent(std::uint32_t type, platform::Point location, std::uint32_t button) {
    auto event = std::make_shared<XTapEvent>(type);
    event->location = location;
    event->button = button;
    return event;
}

void XEvents::postEvent(std::uint32_t, const platform::TapEventRef& event) {
    const XTapEvent* mouse = asXEvent(event);
    if (mouse == nullptr) return;
    // CGMouseButton: left 0, right 1, centre 2, then the others; X numbers them 1, 3, 2, and
    // the extra buttons from 8 (4 to 7 are the wheel).
    const unsigned button = mouse->button == 0   ? 1
                            : mouse->button == 1 ? 3
                            : mouse->button == 2 ? 2
                                                 : mouse->button + 5;
    std::optional<bool> press;
    switch (mouse->type) {
        case platform::kLeftMouseDown:
        case platform::kRightMouseDown:
        case platform::kOtherMouseDown:
            press = true;
            break;
        case platform::kLeftMouseUp:
        case platform::kRightMouseUp:
        case platform::kOtherMouseUp:
            press = false;
            break;
        case platform::kMouseMoved:
        case platform::kLeftMouseDragged:
        case platform::kRightMouseDragged:
        case platform::kOtherMouseDragged:
            break;
        default:
            return;
    }
    std::lock_guard lock(side_->mutex);
    Display* side = side_->open();
    if (side == nullptr) return;
    XErrorTrap trap(side);
    XTestFakeMotionEvent(side, -1, static_cast<int>(mouse->location.x), static_cast<int>(mouse->location.y),
                         CurrentTime);
    if (press) XTestFakeButtonEvent(side, button, *press ? True : False, CurrentTime);
    for (const std::string& error : trap.take()) warn("the X server refused a synthetic mouse event: " + error);
}

bool XEvents::isRunningUnheldKeyCallback() const { return core_->runningUnheldCallback.load(); }

bool XEvents::isKeyTapArmed() const { return core_->chain.anySees(platform::kKeyDown); }

bool XEvents::areKeysGrabbed() const {
    std::lock_guard lock(core_->readerMutex);
    return core_->reader && core_->reader->areKeysGrabbed();
}

std::vector<std::uint16_t> XEvents::refusedKeys() const {
    std::lock_guard lock(core_->readerMutex);
    return core_->reader ? core_->reader->refusedKeys() : std::vector<std::uint16_t>{};
}

std::vector<HeldKeyTiming> XEvents::heldKeyTimings() const {
    std::lock_guard lock(core_->readerMutex);
    return core_->reader ? core_->reader->heldKeyTimings() : std::vector<HeldKeyTiming>{};
}

}  // namespace linuxdesktop

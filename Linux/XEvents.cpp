#include "Linux/XEvents.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <glib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <typeinfo>
#include <utility>

#include "Linux/LoopSource.h"

namespace linuxdesktop {

namespace {
using Clock = std::chrono::steady_clock;

// The platform's event types and notices.
constexpr std::uint32_t kLeftMouseDown = 1;
constexpr std::uint32_t kLeftMouseUp = 2;
constexpr std::uint32_t kRightMouseDown = 3;
constexpr std::uint32_t kRightMouseUp = 4;
constexpr std::uint32_t kMouseMoved = 5;
constexpr std::uint32_t kLeftMouseDragged = 6;
constexpr std::uint32_t kRightMouseDragged = 7;
constexpr std::uint32_t kKeyDown = 10;
constexpr std::uint32_t kKeyUp = 11;
constexpr std::uint32_t kFlagsChanged = 12;
constexpr std::uint32_t kScrollWheel = 22;
constexpr std::uint32_t kOtherMouseDown = 25;
constexpr std::uint32_t kOtherMouseUp = 26;
constexpr std::uint32_t kOtherMouseDragged = 27;
constexpr std::uint32_t kTapDisabledByTimeout = 0xFFFFFFFE;
constexpr std::uint32_t kListenOnlyTapOption = 1;

bool hasBit(std::uint64_t mask, std::uint32_t type) { return type < 64 && (mask & (std::uint64_t{1} << type)) != 0; }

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

// The answer a held key waits for: the reader thread waits, the main thread answers.
class HeldAnswer {
public:
    void answer(bool drop) {
        std::lock_guard lock(mutex_);
        if (isExpired_) return;
        isAnswered_ = true;
        drop_ = drop;
        answered_.notify_all();
    }
    // True when the key is dropped; after the deadline the key goes on and the answer to
    // come is ignored.
    bool waitUntil(Clock::time_point deadline, bool& wasAnswered) {
        std::unique_lock lock(mutex_);
        answered_.wait_until(lock, deadline, [&] { return isAnswered_; });
        wasAnswered = isAnswered_;
        if (!isAnswered_) isExpired_ = true;
        return isAnswered_ && drop_;
    }
    bool isExpired() {
        std::lock_guard lock(mutex_);
        return isExpired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable answered_;
    bool isAnswered_ = false;
    bool isExpired_ = false;
    bool drop_ = false;
};

// A GSource in the default main context that runs what other threads post to it: the main
// run loop is that context, so tap callbacks and monitor handlers run on the main thread.
struct InboxSource {
    GSource base;
    int wakeFd;
    std::mutex* mutex;
    std::deque<std::function<void()>>* queue;
};

gboolean dispatchInbox(GSource* source, GSourceFunc, gpointer) {
    auto* inbox = reinterpret_cast<InboxSource*>(source);
    std::uint64_t count = 0;
    (void)!read(inbox->wakeFd, &count, sizeof count);
    std::deque<std::function<void()>> work;
    {
        std::lock_guard lock(*inbox->mutex);
        work.swap(*inbox->queue);
    }
    for (auto& item : work) item();
    return G_SOURCE_CONTINUE;
}

GSourceFuncs inboxFuncs = {nullptr, nullptr, dispatchInbox, nullptr, nullptr, nullptr};

void wake(int fd) {
    const std::uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
}
}  // namespace

class XEvents::Tap final : public platform::EventTap {
public:
    explicit Tap(std::weak_ptr<Shared> shared) : shared(std::move(shared)) {}
    ~Tap() override;
    Tap(const Tap&) = delete;
    Tap& operator=(const Tap&) = delete;

    std::weak_ptr<Shared> shared;
    std::uint32_t options = 0;
    std::uint64_t mask = 0;
    platform::TapCallback callback = nullptr;
    void* userInfo = nullptr;
    // Guarded by Shared::mutex.
    bool isEnabled = true;
    bool isValid = true;
    int sourcesOnMain = 0;
};

struct XEvents::Shared {
    XEventsOptions options;
    std::mutex mutex;
    std::vector<std::weak_ptr<Tap>> taps;
    struct Monitor {
        std::uint64_t mask;
        std::function<void(const platform::MonitorEvent&)> handler;
    };
    std::vector<std::weak_ptr<Monitor>> monitors;
    std::deque<HeldKeyTiming> timings;
    bool areKeysGrabbed = false;

    // The reader's connection, used by the reader thread only once it runs.
    Display* display = nullptr;
    Window root = 0;
    int xiOpcode = 0;
    int xkbEventBase = 0;
    int keyboard = 0;  // the master keyboard
    int commandFd = -1;
    bool isStopping = false;  // guarded by mutex
    std::thread reader;
    // Reader thread state.
    unsigned modifiers = 0;
    int group = 0;
    std::uint64_t monitorFlags = 0;
    std::set<unsigned> pressed;
    std::map<unsigned, std::set<unsigned>> grabbedStates;  // X key code: states grabbed
    std::deque<std::pair<Time, unsigned>> grabbedPresses;  // recent presses the grab took

    // The connection for the pointer and XTest, from any thread.
    std::mutex sideMutex;
    Display* side = nullptr;
    std::optional<std::string> displayName;

    // The main-context inbox.
    std::mutex inboxMutex;
    std::deque<std::function<void()>> inboxQueue;
    int inboxFd = -1;
    GSource* inbox = nullptr;

    ~Shared() {
        if (inbox != nullptr) {
            g_source_destroy(inbox);
            g_source_unref(inbox);
        }
        if (inboxFd >= 0) close(inboxFd);
        if (commandFd >= 0) close(commandFd);
        if (display != nullptr) XCloseDisplay(display);
        if (side != nullptr) XCloseDisplay(side);
    }

    void ensureInbox() {
        std::lock_guard lock(inboxMutex);
        if (inbox != nullptr) return;
        inboxFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        inbox = g_source_new(&inboxFuncs, sizeof(InboxSource));
        auto* fields = reinterpret_cast<InboxSource*>(inbox);
        fields->wakeFd = inboxFd;
        fields->mutex = &inboxMutex;
        fields->queue = &inboxQueue;
        g_source_set_name(inbox, "vanekey X events");
        g_source_add_unix_fd(inbox, inboxFd, G_IO_IN);
        g_source_attach(inbox, nullptr);
    }

    void post(std::function<void()> work) {
        std::lock_guard lock(inboxMutex);
        if (inbox == nullptr) return;
        inboxQueue.push_back(std::move(work));
        wake(inboxFd);
    }

    void requestUpdate() {
        if (commandFd >= 0) wake(commandFd);
    }

    bool sees(const Tap& tap, std::uint32_t type) const {
        return tap.isValid && tap.isEnabled && tap.sourcesOnMain > 0 && hasBit(tap.mask, type);
    }

    std::vector<std::shared_ptr<Tap>> tapsSeeing(std::uint32_t type) {
        std::lock_guard lock(mutex);
        std::vector<std::shared_ptr<Tap>> seeing;
        for (const auto& weak : taps) {
            if (auto tap = weak.lock(); tap && sees(*tap, type)) seeing.push_back(std::move(tap));
        }
        return seeing;
    }

    // Main thread: a tap answered late, or its event went on without it.
    void disableForTimeout(const std::shared_ptr<Tap>& tap) {
        {
            std::lock_guard lock(mutex);
            if (!tap->isEnabled) return;
            tap->isEnabled = false;
        }
        requestUpdate();
        std::weak_ptr<Tap> weak = tap;
        post([weak] {
            auto live = weak.lock();
            if (!live) return;
            {
                auto owner = live->shared.lock();
                if (!owner) return;
                std::lock_guard lock(owner->mutex);
                if (!live->isValid) return;
            }
            auto notice = std::make_shared<XTapEvent>(kTapDisabledByTimeout);
            (void)live->callback(live.get(), kTapDisabledByTimeout, notice, live->userInfo);
        });
    }

    // Main thread: the event through each tap that sees it, in the order they were made.
    // True while passThroughTaps runs a callback for an event that is not held (main queue).
    std::atomic<bool> runningUnheldCallback{false};

    bool passThroughTaps(std::uint32_t type, platform::TapEventRef event, Clock::time_point arrival,
                         const std::shared_ptr<HeldAnswer>& held) {
        Clock::time_point reached = arrival;
        const auto limit = options.tapTimeout;
        for (const auto& tap : tapsSeeing(type)) {
            {
                std::lock_guard lock(mutex);
                if (!sees(*tap, type)) continue;
            }
            if (held && held->isExpired()) {
                // The key went on without waiting any longer: the tap missed it.
                disableForTimeout(tap);
                continue;
            }
            if (!held) runningUnheldCallback = true;
            platform::TapEventRef result = tap->callback(tap.get(), type, event, tap->userInfo);
            runningUnheldCallback = false;
            const Clock::time_point answered = Clock::now();
            if (answered - reached > limit) disableForTimeout(tap);
            reached = answered;
            if (tap->options == kListenOnlyTapOption) continue;
            if (!result) return true;
            event = std::move(result);
        }
        return false;
    }

    // Reader thread.
    void run();
    void handle(XEvent& event);
    void handleRawKey(const XIRawEvent& raw, bool isPress);
    void handleHeldPress(const XIDeviceEvent& press);
    void handleRawButton(const XIRawEvent& raw, bool isPress);
    void handleXkb(const XEvent& event);
    void applyGrabs();
    platform::KeyView keyViewOf(unsigned keyCode, unsigned state, int keyGroup, bool isRepeat) const;
    void deliverToMonitors(std::uint32_t type);
    void deliverKey(std::uint32_t type, platform::KeyView key);
};

XEvents::Tap::~Tap() {
    if (auto owner = shared.lock()) owner->requestUpdate();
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
        auto owner = tap_->shared.lock();
        if (!owner) return;
        owner->ensureInbox();
        {
            std::lock_guard lock(owner->mutex);
            ++tap_->sourcesOnMain;
        }
        isOnMain_ = true;
        owner->requestUpdate();
    }
    void detach() override {
        if (!isOnMain_) return;
        isOnMain_ = false;
        auto owner = tap_->shared.lock();
        if (!owner) return;
        {
            std::lock_guard lock(owner->mutex);
            --tap_->sourcesOnMain;
        }
        owner->requestUpdate();
    }

private:
    std::shared_ptr<Tap> tap_;
    bool isOnMain_ = false;
};

XEvents::XEvents(XEventsOptions options, const std::optional<std::string>& display)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
    Shared& shared = *shared_;
    shared.options = options_;
    shared.displayName = displayName(display);
    if (!shared.displayName || probe(shared.displayName)) return;
    shared.display = XOpenDisplay(shared.displayName->c_str());
    if (shared.display == nullptr) return;
    Display* x = shared.display;
    int event = 0;
    int error = 0;
    XQueryExtension(x, "XInputExtension", &shared.xiOpcode, &event, &error);
    shared.root = DefaultRootWindow(x);

    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(x, XIAllMasterDevices, &count);
    for (int i = 0; i < count; ++i) {
        if (devices[i].use == XIMasterKeyboard) {
            shared.keyboard = devices[i].deviceid;
            break;
        }
    }
    XIFreeDeviceInfo(devices);

    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    XISetMask(bits.data(), XI_RawKeyPress);
    XISetMask(bits.data(), XI_RawKeyRelease);
    XISetMask(bits.data(), XI_RawButtonPress);
    XISetMask(bits.data(), XI_RawButtonRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
    XISelectEvents(x, shared.root, &mask, 1);

    int xkbOpcode = 0;
    int xkbError = 0;
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    XkbQueryExtension(x, &xkbOpcode, &shared.xkbEventBase, &xkbError, &major, &minor);
    XkbSelectEventDetails(x, XkbUseCoreKbd, XkbStateNotify, XkbAllStateComponentsMask,
                          XkbModifierStateMask | XkbGroupStateMask);
    XkbStateRec state{};
    if (XkbGetState(x, XkbUseCoreKbd, &state) == Success) {
        shared.modifiers = state.mods;
        shared.group = state.group;
    }
    shared.monitorFlags = modifierFlagsOfX(shared.modifiers, options_.functionModifierMask);
    XFlush(x);

    shared.commandFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    shared.reader = std::thread([raw = shared_.get()] { raw->run(); });
}

XEvents::~XEvents() {
    Shared& shared = *shared_;
    {
        std::lock_guard lock(shared.mutex);
        shared.isStopping = true;
        for (const auto& weak : shared.taps) {
            if (auto tap = weak.lock()) tap->isValid = false;
        }
    }
    shared.requestUpdate();
    if (shared.reader.joinable()) shared.reader.join();
}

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

void XEvents::Shared::run() {
    while (true) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            handle(event);
        }
        {
            std::lock_guard lock(mutex);
            if (isStopping) break;
        }
        applyGrabs();
        XFlush(display);
        if (XPending(display) > 0) continue;
        std::array<pollfd, 2> fds{{{ConnectionNumber(display), POLLIN, 0}, {commandFd, POLLIN, 0}}};
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if ((fds[1].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            (void)!read(commandFd, &count, sizeof count);
        }
        if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) break;
    }
    // Leave nothing grabbed behind: the server would end the grabs with the connection anyway.
    {
        std::lock_guard lock(mutex);
        for (const auto& weak : taps) {
            if (auto tap = weak.lock()) tap->isValid = false;
        }
    }
    applyGrabs();
    XFlush(display);
}

void XEvents::Shared::applyGrabs() {
    bool wanted = false;
    {
        std::lock_guard lock(mutex);
        for (const auto& weak : taps) {
            if (auto tap = weak.lock(); tap && sees(*tap, kKeyDown)) wanted = true;
        }
    }
    if (wanted == areKeysGrabbed || keyboard == 0) return;
    for (const HeldKey& held : options.heldKeys) {
        std::optional<unsigned> keyCode = xKeyCodeOfVirtual(held.virtualKeyCode);
        if (!keyCode) continue;
        std::vector<unsigned> states = heldModifierStates(held, options.functionModifierMask);
        std::vector<XIGrabModifiers> modifiers;
        if (states.size() == kXAllModifiers + 1) {
            modifiers.push_back(XIGrabModifiers{static_cast<int>(XIAnyModifier), 0});
        } else {
            for (unsigned state : states) modifiers.push_back(XIGrabModifiers{static_cast<int>(state), 0});
        }
        if (modifiers.empty()) continue;
        if (wanted) {
            std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
            XISetMask(bits.data(), XI_KeyPress);
            XISetMask(bits.data(), XI_KeyRelease);
            XIEventMask mask{keyboard, static_cast<int>(bits.size()), bits.data()};
            const int failed =
                XIGrabKeycode(display, keyboard, static_cast<int>(*keyCode), root, XIGrabModeSync, XIGrabModeAsync,
                              False, &mask, static_cast<int>(modifiers.size()), modifiers.data());
            std::set<unsigned>& grabbed = grabbedStates[*keyCode];
            grabbed.clear();
            for (const XIGrabModifiers& modifier : modifiers) {
                if (modifier.status != 0) continue;
                if (modifier.modifiers == static_cast<int>(XIAnyModifier)) {
                    for (unsigned state = 0; state <= kXAllModifiers; ++state) grabbed.insert(state);
                } else {
                    grabbed.insert(static_cast<unsigned>(modifier.modifiers));
                }
            }
            if (failed > 0) {
                g_warning("another X client holds %d grab(s) of key code %u: those presses are not held back", failed,
                          *keyCode);
            }
        } else {
            XIUngrabKeycode(display, keyboard, static_cast<int>(*keyCode), root, static_cast<int>(modifiers.size()),
                            modifiers.data());
            grabbedStates.erase(*keyCode);
        }
    }
    areKeysGrabbed = wanted;
}

void XEvents::Shared::handle(XEvent& event) {
    if (event.type == xkbEventBase) {
        handleXkb(event);
        return;
    }
    if (event.type != GenericEvent || event.xcookie.extension != xiOpcode) return;
    if (!XGetEventData(display, &event.xcookie)) return;
    switch (event.xcookie.evtype) {
        case XI_RawKeyPress:
            handleRawKey(*static_cast<const XIRawEvent*>(event.xcookie.data), true);
            break;
        case XI_RawKeyRelease:
            handleRawKey(*static_cast<const XIRawEvent*>(event.xcookie.data), false);
            break;
        case XI_KeyPress:
            handleHeldPress(*static_cast<const XIDeviceEvent*>(event.xcookie.data));
            break;
        case XI_RawButtonPress:
            handleRawButton(*static_cast<const XIRawEvent*>(event.xcookie.data), true);
            break;
        case XI_RawButtonRelease:
            handleRawButton(*static_cast<const XIRawEvent*>(event.xcookie.data), false);
            break;
        default:
            // The grab's key release (of a dropped key) is heard as a raw release as well.
            break;
    }
    XFreeEventData(display, &event.xcookie);
}

platform::KeyView XEvents::Shared::keyViewOf(unsigned keyCode, unsigned state, int keyGroup, bool isRepeat) const {
    platform::KeyView key;
    key.keyCode = virtualKeyCodeOfX(keyCode);
    key.isARepeat = isRepeat;
    key.modifierFlags = modifierFlagsOfX(state, options.functionModifierMask);
    // As NSEvent gives it: the key's text without modifiers, Shift still applied.
    const int level = (state & kXShiftMask) != 0 ? 1 : 0;
    key.charactersIgnoringModifiers =
        textOfKeysym(XkbKeycodeToKeysym(display, static_cast<KeyCode>(keyCode), keyGroup, level));
    return key;
}

void XEvents::Shared::deliverKey(std::uint32_t type, platform::KeyView key) {
    if (tapsSeeing(type).empty()) return;
    auto event = std::make_shared<XTapEvent>(type);
    event->key = std::move(key);
    const Clock::time_point arrival = Clock::now();
    post([this, type, event, arrival] { (void)passThroughTaps(type, event, arrival, nullptr); });
}

void XEvents::Shared::handleRawKey(const XIRawEvent& raw, bool isPress) {
    const auto keyCode = static_cast<unsigned>(raw.detail);
    if (!isPress) {
        pressed.erase(keyCode);
        deliverKey(kKeyUp, keyViewOf(keyCode, modifiers, group, false));
        return;
    }
    const bool isRepeat = !pressed.insert(keyCode).second;
    // A press the grab takes reaches the tap from there, held; the raw copy is not delivered
    // again. The grab and the raw copy carry the same server time, in either order.
    const auto taken = std::find(grabbedPresses.begin(), grabbedPresses.end(), std::pair{raw.time, keyCode});
    if (taken != grabbedPresses.end()) {
        grabbedPresses.erase(taken);
        return;
    }
    if (areKeysGrabbed) {
        auto grabbed = grabbedStates.find(keyCode);
        if (grabbed != grabbedStates.end() && grabbed->second.contains(modifiers & kXAllModifiers)) {
            grabbedPresses.emplace_back(raw.time, keyCode);
            if (grabbedPresses.size() > 16) grabbedPresses.pop_front();
            return;
        }
    }
    deliverKey(kKeyDown, keyViewOf(keyCode, modifiers, group, isRepeat));
}

void XEvents::Shared::handleHeldPress(const XIDeviceEvent& press) {
    const Clock::time_point arrival = Clock::now();
    const auto keyCode = static_cast<unsigned>(press.detail);
    // Its raw copy is delivered by nobody: drop the note the raw copy left, or leave one.
    const auto noted = std::find(grabbedPresses.begin(), grabbedPresses.end(), std::pair{press.time, keyCode});
    if (noted != grabbedPresses.end()) {
        grabbedPresses.erase(noted);
    } else {
        grabbedPresses.emplace_back(press.time, keyCode);
        if (grabbedPresses.size() > 16) grabbedPresses.pop_front();
    }
    const auto state = static_cast<unsigned>(press.mods.effective);
    const bool isRepeat = (press.flags & XIKeyRepeat) != 0;
    auto event = std::make_shared<XTapEvent>(kKeyDown);
    event->key = keyViewOf(keyCode, state, press.group.effective, isRepeat);

    bool isDropped = false;
    bool wasAnswered = true;
    if (!tapsSeeing(kKeyDown).empty()) {
        auto answer = std::make_shared<HeldAnswer>();
        post([this, event, arrival, answer] { answer->answer(passThroughTaps(kKeyDown, event, arrival, answer)); });
        isDropped = answer->waitUntil(arrival + options.tapTimeout, wasAnswered);
    }
    const Clock::time_point answered = Clock::now();
    // Replay: the key is processed again as if the grab were not there, so it reaches the
    // focused application after the tap's callback (and whatever it selected) has run.
    XIAllowEvents(display, press.deviceid, isDropped ? XIAsyncDevice : XIReplayDevice, CurrentTime);
    XFlush(display);
    const Clock::time_point replayed = Clock::now();
    std::lock_guard lock(mutex);
    timings.push_back(HeldKeyTiming{std::chrono::duration_cast<std::chrono::microseconds>(answered - arrival),
                                    std::chrono::duration_cast<std::chrono::microseconds>(replayed - answered),
                                    !isDropped});
    if (timings.size() > 64) timings.pop_front();
}

void XEvents::Shared::deliverToMonitors(std::uint32_t type) {
    platform::MonitorEvent copy{type, monitorFlags};
    std::lock_guard lock(mutex);
    for (const auto& weak : monitors) {
        auto monitor = weak.lock();
        if (!monitor || !hasBit(monitor->mask, type)) continue;
        std::weak_ptr<Monitor> target = monitor;
        // A monitor removed before the copy arrives hears nothing.
        post([target, copy] {
            if (auto live = target.lock()) live->handler(copy);
        });
    }
}

void XEvents::Shared::handleRawButton(const XIRawEvent& raw, bool isPress) {
    std::uint32_t type = 0;
    switch (raw.detail) {
        case 1:
            type = isPress ? kLeftMouseDown : kLeftMouseUp;
            break;
        case 3:
            type = isPress ? kRightMouseDown : kRightMouseUp;
            break;
        case 4:
        case 5:
        case 6:
        case 7:
            // The wheel's buttons: one scroll event per notch.
            if (!isPress) return;
            type = kScrollWheel;
            break;
        default:
            type = isPress ? kOtherMouseDown : kOtherMouseUp;
            break;
    }
    deliverToMonitors(type);
}

void XEvents::Shared::handleXkb(const XEvent& event) {
    const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
    if (xkb.any.xkb_type != XkbStateNotify) return;
    modifiers = xkb.state.mods;
    group = xkb.state.group;
    const std::uint64_t flags = modifierFlagsOfX(modifiers, options.functionModifierMask);
    if (flags == monitorFlags) return;
    monitorFlags = flags;
    deliverToMonitors(kFlagsChanged);
}

// Removes its monitor when destroyed (main queue).
namespace {
class MonitorHandle final : public platform::Observation {
public:
    explicit MonitorHandle(std::shared_ptr<void> monitor) : monitor_(std::move(monitor)) {}

private:
    std::shared_ptr<void> monitor_;
};
}  // namespace

platform::ObservationRef XEvents::addGlobalMonitor(std::uint64_t mask,
                                                   std::function<void(const platform::MonitorEvent&)> handler) {
    Shared& shared = *shared_;
    if (shared.display == nullptr || !handler) return nullptr;
    shared.ensureInbox();
    auto monitor = std::make_shared<Shared::Monitor>(Shared::Monitor{mask, std::move(handler)});
    {
        std::lock_guard lock(shared.mutex);
        std::erase_if(shared.monitors, [](const auto& weak) { return weak.expired(); });
        shared.monitors.push_back(monitor);
    }
    return std::make_unique<MonitorHandle>(std::move(monitor));
}

platform::EventTapRef XEvents::createEventTap(std::uint32_t, std::uint32_t placement, std::uint32_t options,
                                              std::uint64_t eventsOfInterest, platform::TapCallback callback,
                                              void* userInfo) {
    Shared& shared = *shared_;
    if (shared.display == nullptr || callback == nullptr) return nullptr;
    auto tap = std::make_shared<Tap>(shared_);
    tap->options = options;
    tap->mask = eventsOfInterest;
    tap->callback = callback;
    tap->userInfo = userInfo;
    std::lock_guard lock(shared.mutex);
    std::erase_if(shared.taps, [](const auto& weak) { return weak.expired(); });
    // kCGTailAppendEventTap (1) goes last, the head insert first.
    if (placement == 1) {
        shared.taps.push_back(tap);
    } else {
        shared.taps.insert(shared.taps.begin(), tap);
    }
    return tap;
}

platform::RunLoopSourceRef XEvents::makeRunLoopSource(const platform::EventTapRef& tap, std::int64_t) {
    auto known = std::dynamic_pointer_cast<Tap>(tap);
    if (!known) return nullptr;
    return std::make_shared<TapSource>(std::move(known));
}

void XEvents::enableTap(const platform::EventTapRef& tap, bool enable) {
    auto known = std::dynamic_pointer_cast<Tap>(tap);
    if (!known) return;
    {
        std::lock_guard lock(shared_->mutex);
        if (!known->isValid || known->isEnabled == enable) return;
        known->isEnabled = enable;
    }
    shared_->requestUpdate();
}

void XEvents::invalidateTap(const platform::EventTapRef& tap) {
    auto known = std::dynamic_pointer_cast<Tap>(tap);
    if (!known) return;
    {
        std::lock_guard lock(shared_->mutex);
        known->isValid = false;
    }
    shared_->requestUpdate();
}

std::optional<platform::KeyView> XEvents::keyView(const platform::TapEventRef& event) {
    const XTapEvent* known = asXEvent(event);
    if (known == nullptr || (known->type != kKeyDown && known->type != kKeyUp)) return std::nullopt;
    return known->key;
}

std::optional<platform::Point> XEvents::pointerLocation() {
    Shared& shared = *shared_;
    std::lock_guard lock(shared.sideMutex);
    if (shared.side == nullptr && shared.displayName) shared.side = XOpenDisplay(shared.displayName->c_str());
    if (shared.side == nullptr) return std::nullopt;
    Window rootReturn = 0;
    Window child = 0;
    int rootX = 0;
    int rootY = 0;
    int windowX = 0;
    int windowY = 0;
    unsigned state = 0;
    if (!XQueryPointer(shared.side, DefaultRootWindow(shared.side), &rootReturn, &child, &rootX, &rootY, &windowX,
                       &windowY, &state)) {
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
        case kLeftMouseDown:
        case kRightMouseDown:
        case kOtherMouseDown:
            press = true;
            break;
        case kLeftMouseUp:
        case kRightMouseUp:
        case kOtherMouseUp:
            press = false;
            break;
        case kMouseMoved:
        case kLeftMouseDragged:
        case kRightMouseDragged:
        case kOtherMouseDragged:
            break;
        default:
            return;
    }
    Shared& shared = *shared_;
    std::lock_guard lock(shared.sideMutex);
    if (shared.side == nullptr && shared.displayName) shared.side = XOpenDisplay(shared.displayName->c_str());
    if (shared.side == nullptr) return;
    XTestFakeMotionEvent(shared.side, -1, static_cast<int>(mouse->location.x), static_cast<int>(mouse->location.y),
                         CurrentTime);
    if (press) XTestFakeButtonEvent(shared.side, button, *press ? True : False, CurrentTime);
    XFlush(shared.side);
}

bool XEvents::isRunningUnheldKeyCallback() const { return shared_->runningUnheldCallback.load(); }

bool XEvents::areKeysGrabbed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->areKeysGrabbed;
}

std::vector<HeldKeyTiming> XEvents::heldKeyTimings() const {
    std::lock_guard lock(shared_->mutex);
    return {shared_->timings.begin(), shared_->timings.end()};
}

}  // namespace linuxdesktop

// The input families on a real X11 desktop: XInput 2 taps, grabs and replays, the global
// monitor, IBus engines and AT-SPI attributes of a GTK field. Run inside a private desktop
// (scripts/desktop-session.sh): DISPLAY, the session bus, the accessibility bus and
// ibus-daemon with libpinyin must be there.
// Google Test first: X's headers define None and Bool as macros.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
// clang-format on
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Linux/AtspiAccessibility.h"
#include "Linux/IBusInputSources.h"
#include "Linux/LinuxDispatch.h"
#include "Linux/LoopSource.h"
#include "Linux/XEvents.h"

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using linuxdesktop::XEvents;

constexpr unsigned kXComma = 59;
constexpr unsigned kXPeriod = 60;
constexpr unsigned kXLetterA = 38;
constexpr unsigned kXLetterL = 46;
constexpr unsigned kXDigit1 = 10;
constexpr unsigned kXShiftL = 50;
constexpr unsigned kXControlL = 37;
constexpr unsigned kXSuperL = 133;
constexpr std::uint32_t kKeyDown = 10;
constexpr std::uint32_t kKeyUp = 11;
constexpr std::uint32_t kTimeoutNotice = 0xFFFFFFFE;
// What the agent's tap holds in a Force English application, and the address bar's key.
const std::vector<platform::HeldKey> kHeldKeys = {
    {43},
    {47},
    {18, platform::kShiftFlag},
    {37, platform::kCommandFlag, platform::kControlFlag | platform::kOptionFlag | platform::kShiftFlag}};

bool iterateUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 3000ms) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (done()) return true;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    }
    return done();
}

void iterateFor(std::chrono::milliseconds span) {
    iterateUntil([] { return false; }, span);
}

// Key presses sent through XTest, as a keyboard would.
class FakeKeyboard {
public:
    FakeKeyboard() : display_(XOpenDisplay(nullptr)) {}
    ~FakeKeyboard() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    void key(unsigned keyCode, bool press) {
        XTestFakeKeyEvent(display_, keyCode, press ? True : False, CurrentTime);
        XFlush(display_);
    }
    void tap(unsigned keyCode) {
        key(keyCode, true);
        key(keyCode, false);
    }

private:
    Display* display_;
};

// A window of the test's own that holds the keyboard focus and notes when each key arrives.
class KeyReceiver {
public:
    KeyReceiver() : display_(XOpenDisplay(nullptr)) {
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 50, 50, 0, 0, 0);
        XSelectInput(display_, window_, KeyPressMask | StructureNotifyMask);
        XMapWindow(display_, window_);
        XEvent event;
        do {
            XNextEvent(display_, &event);
        } while (event.type != MapNotify);
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        XSync(display_, False);
        reader_ = std::thread([this] { read(); });
    }
    ~KeyReceiver() {
        stopping_ = true;
        if (reader_.joinable()) reader_.join();
        XCloseDisplay(display_);
    }
    std::optional<Clock::time_point> arrivalOf(unsigned keyCode) {
        std::lock_guard lock(mutex_);
        for (const auto& [code, time] : arrivals_) {
            if (code == keyCode) return time;
        }
        return std::nullopt;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        arrivals_.clear();
    }

private:
    void read() {
        while (!stopping_) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type != KeyPress) continue;
                std::lock_guard lock(mutex_);
                arrivals_.emplace_back(event.xkey.keycode, Clock::now());
            }
            std::this_thread::sleep_for(200us);
        }
    }
    Display* display_;
    Window window_ = 0;
    std::thread reader_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::pair<unsigned, Clock::time_point>> arrivals_;
};

// What a tap callback saw, and what it does: sleeps for some keys, drops some, re-enables the
// tap on the timeout notice as the agent does.
struct TapScript {
    XEvents* events = nullptr;
    platform::EventTapRef tap;
    std::function<void(const platform::KeyView&)> onKeyDown;
    std::optional<std::uint16_t> dropKeyCode;
    bool reenableOnTimeout = true;
    std::mutex mutex;
    std::vector<std::pair<std::uint32_t, platform::KeyView>> seen;
    std::vector<Clock::time_point> answeredAt;
    int notices = 0;

    static platform::TapEventRef callback(platform::TapProxy, std::uint32_t type, const platform::TapEventRef& event,
                                          void* userInfo) {
        auto& script = *static_cast<TapScript*>(userInfo);
        if (type == kTimeoutNotice) {
            ++script.notices;
            if (script.reenableOnTimeout) script.events->enableTap(script.tap, true);
            return event;
        }
        std::optional<platform::KeyView> key = script.events->keyView(event);
        if (!key) return event;
        if (type == kKeyDown && script.onKeyDown) script.onKeyDown(*key);
        std::lock_guard lock(script.mutex);
        script.seen.emplace_back(type, *key);
        script.answeredAt.push_back(Clock::now());
        if (script.dropKeyCode == key->keyCode && type == kKeyDown) return nullptr;
        return event;
    }
    std::optional<platform::KeyView> keyDownSeen(std::uint16_t keyCode) {
        std::lock_guard lock(mutex);
        for (const auto& [type, key] : seen) {
            if (type == kKeyDown && key.keyCode == keyCode) return key;
        }
        return std::nullopt;
    }
    std::optional<Clock::time_point> answerOf(std::uint16_t keyCode) {
        std::lock_guard lock(mutex);
        for (std::size_t i = 0; i < seen.size(); ++i) {
            if (seen[i].first == kKeyDown && seen[i].second.keyCode == keyCode) return answeredAt[i];
        }
        return std::nullopt;
    }
};

// An armed key tap on the main run loop.
struct ArmedTap {
    explicit ArmedTap(XEvents& events, TapScript& script) {
        script.events = &events;
        script.tap =
            events.createEventTap(0, 0, 0, (1ULL << kKeyDown) | (1ULL << kKeyUp), &TapScript::callback, &script);
        events.setHeldKeys(script.tap, kHeldKeys);
        source = events.makeRunLoopSource(script.tap, 0);
        loopSource = dynamic_cast<linuxdesktop::LoopSource*>(source.get());
        if (loopSource != nullptr) loopSource->attach(true);
        armed = iterateUntil([&] { return events.areKeysGrabbed(); });
    }
    ~ArmedTap() {
        if (loopSource != nullptr) loopSource->detach();
    }
    platform::RunLoopSourceRef source;
    linuxdesktop::LoopSource* loopSource = nullptr;
    bool armed = false;
};

// The identifier of the current engine, or "" for none.
std::string currentName(linuxdesktop::IBusInputSources& sources) {
    auto current = sources.currentKeyboardInputSource();
    auto id = current ? sources.property(current, "TISPropertyInputSourceID") : std::nullopt;
    return id && id->asString() ? std::string(*id->asString()) : "";
}

class DesktopInput : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto missing = XEvents::probe()) FAIL() << *missing << " (run inside scripts/desktop-session.sh)";
    }
    // The main queue the X reader posts to: run by the default main context the tests iterate.
    linuxdesktop::LinuxDispatch dispatch_;
};

TEST_F(DesktopInput, HeldKeysReachTheApplicationAfterTheCallbackAndOtherKeysWithoutWaiting) {
    XEvents events(dispatch_.mainQueue());
    KeyReceiver receiver;
    FakeKeyboard keyboard;
    TapScript script;
    // Every callback takes 40 ms: a held key waits for it, any other key does not.
    script.onKeyDown = [](const platform::KeyView&) { std::this_thread::sleep_for(40ms); };
    ArmedTap armed(events, script);
    ASSERT_TRUE(armed.armed);

    struct Case {
        const char* name;
        std::vector<unsigned> modifiers;
        unsigned key;
        std::uint16_t virtualKey;
        std::uint64_t flag;
        bool isHeld;
        // Modifiers down, key down and up, modifiers up, with no pause: a fast typist.
        bool isAtOnce = false;
    };
    const std::vector<Case> cases = {
        {"a letter", {}, kXLetterA, 0x00, 0, false},
        {"the comma", {}, kXComma, 0x2B, 0, true},
        {"the comma with Control", {kXControlL}, kXComma, 0x2B, platform::kCommandFlag, true},
        {"1 alone", {}, kXDigit1, 0x12, 0, false},
        {"Shift-1", {kXShiftL}, kXDigit1, 0x12, platform::kShiftFlag, true},
        {"L alone", {}, kXLetterL, 0x25, 0, false},
        {"Control-L", {kXControlL}, kXLetterL, 0x25, platform::kCommandFlag, true},
        {"Control-Shift-L",
         {kXControlL, kXShiftL},
         kXLetterL,
         0x25,
         platform::kCommandFlag | platform::kShiftFlag,
         false},
        {"Shift-1 at once", {kXShiftL}, kXDigit1, 0x12, platform::kShiftFlag, true, true},
        {"the comma at once after Shift-1", {}, kXComma, 0x2B, 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        receiver.clear();
        {
            std::lock_guard lock(script.mutex);
            script.seen.clear();
            script.answeredAt.clear();
        }
        auto releaseModifiers = [&] {
            for (auto modifier = c.modifiers.rbegin(); modifier != c.modifiers.rend(); ++modifier) {
                keyboard.key(*modifier, false);
            }
        };
        for (unsigned modifier : c.modifiers) keyboard.key(modifier, true);
        if (!c.isAtOnce) iterateFor(30ms);
        keyboard.tap(c.key);
        if (c.isAtOnce) releaseModifiers();
        ASSERT_TRUE(iterateUntil([&] { return script.answerOf(c.virtualKey) && receiver.arrivalOf(c.key); }));
        if (!c.isAtOnce) releaseModifiers();
        iterateFor(60ms);
        const platform::KeyView key = *script.keyDownSeen(c.virtualKey);
        EXPECT_EQ(key.modifierFlags & (platform::kCommandFlag | platform::kShiftFlag), c.flag);
        const bool arrivedAfterAnswer = *receiver.arrivalOf(c.key) >= *script.answerOf(c.virtualKey);
        EXPECT_EQ(arrivedAfterAnswer, c.isHeld);
        std::lock_guard lock(script.mutex);
        // Each key once down and once up, whichever path it took.
        EXPECT_EQ(std::count_if(script.seen.begin(), script.seen.end(),
                                [&](const auto& s) { return s.second.keyCode == c.virtualKey; }),
                  2);
    }
}

TEST_F(DesktopInput, ALateCallbackLetsTheKeyGoAndTheTapIsDisabledAndTold) {
    linuxdesktop::XEventsOptions options;
    options.tapTimeout = 100ms;
    XEvents events(dispatch_.mainQueue(), options);
    KeyReceiver receiver;
    FakeKeyboard keyboard;
    TapScript script;
    script.reenableOnTimeout = false;
    script.onKeyDown = [](const platform::KeyView& key) {
        if (key.keyCode == 0x2B) std::this_thread::sleep_for(300ms);
    };
    ArmedTap armed(events, script);
    ASSERT_TRUE(armed.armed);
    const auto pressed = Clock::now();
    keyboard.tap(kXComma);
    ASSERT_TRUE(iterateUntil([&] { return script.notices == 1; }));
    ASSERT_TRUE(receiver.arrivalOf(kXComma));
    // The key went on at the limit, while the callback still slept.
    EXPECT_LT(*receiver.arrivalOf(kXComma), *script.answerOf(0x2B));
    EXPECT_GE(*receiver.arrivalOf(kXComma) - pressed, 100ms);
    EXPECT_TRUE(iterateUntil([&] { return !events.areKeysGrabbed(); }));
    // Re-enabled, it grabs again.
    events.enableTap(script.tap, true);
    EXPECT_TRUE(iterateUntil([&] { return events.areKeysGrabbed(); }));
}

TEST_F(DesktopInput, ADroppedKeyNeverArrivesAndTheKeyboardGoesOn) {
    XEvents events(dispatch_.mainQueue());
    KeyReceiver receiver;
    FakeKeyboard keyboard;
    TapScript script;
    script.dropKeyCode = 0x2B;
    ArmedTap armed(events, script);
    ASSERT_TRUE(armed.armed);
    keyboard.tap(kXComma);
    ASSERT_TRUE(iterateUntil([&] { return script.answerOf(0x2B).has_value(); }));
    keyboard.tap(kXLetterA);
    ASSERT_TRUE(iterateUntil([&] { return receiver.arrivalOf(kXLetterA).has_value(); }));
    EXPECT_FALSE(receiver.arrivalOf(kXComma));
}

TEST_F(DesktopInput, TheMonitorHearsClicksAndTheFnModifier) {
    XEvents events(dispatch_.mainQueue());
    FakeKeyboard keyboard;
    std::vector<platform::MonitorEvent> heard;
    const std::uint64_t mask = (1ULL << 1) | (1ULL << 2) | (1ULL << 12);
    platform::ObservationRef monitor =
        events.addGlobalMonitor(mask, [&](const platform::MonitorEvent& event) { heard.push_back(event); });
    ASSERT_NE(monitor, nullptr);
    iterateFor(50ms);
    keyboard.key(kXSuperL, true);
    iterateFor(30ms);
    events.postEvent(0, events.makeMouseEvent(1, platform::Point{300, 300}, 0));
    events.postEvent(0, events.makeMouseEvent(2, platform::Point{300, 300}, 0));
    iterateFor(30ms);
    keyboard.key(kXSuperL, false);
    ASSERT_TRUE(iterateUntil([&] { return heard.size() >= 4; }));
    const std::vector<platform::MonitorEvent> expected = {
        {12, platform::kFunctionKeyFlag},
        {1, platform::kFunctionKeyFlag},
        {2, platform::kFunctionKeyFlag},
        {12, 0},
    };
    EXPECT_EQ(heard, expected);
    EXPECT_EQ(events.pointerLocation(), (platform::Point{300, 300}));
    // Removed: nothing more.
    monitor.reset();
    events.postEvent(0, events.makeMouseEvent(1, platform::Point{310, 300}, 0));
    events.postEvent(0, events.makeMouseEvent(2, platform::Point{310, 300}, 0));
    iterateFor(100ms);
    EXPECT_EQ(heard.size(), expected.size());
}

TEST_F(DesktopInput, AModifierKeyReachesTheTapAsAChangeOfFlagsNeverAsAKey) {
    XEvents events(dispatch_.mainQueue());
    FakeKeyboard keyboard;
    struct Heard {
        XEvents* events = nullptr;
        std::vector<std::uint32_t> types;
        static platform::TapEventRef callback(platform::TapProxy, std::uint32_t type,
                                              const platform::TapEventRef& event, void* userInfo) {
            auto& heard = *static_cast<Heard*>(userInfo);
            heard.types.push_back(type);
            // A change of flags is no key event: there is no key view of it.
            if (type == platform::kFlagsChanged) {
                EXPECT_FALSE(heard.events->keyView(event));
            }
            return event;
        }
    } heard{&events, {}};
    auto tap = events.createEventTap(0, 0, 0,
                                     platform::eventMaskBit(kKeyDown) | platform::eventMaskBit(kKeyUp) |
                                         platform::eventMaskBit(platform::kFlagsChanged),
                                     &Heard::callback, &heard);
    auto source = events.makeRunLoopSource(tap, 0);
    dynamic_cast<linuxdesktop::LoopSource&>(*source).attach(true);
    ASSERT_TRUE(events.isKeyTapArmed());
    // Super, Shift and Control down and up, then a letter.
    for (unsigned modifier : {kXSuperL, kXShiftL, kXControlL}) keyboard.tap(modifier);
    keyboard.tap(kXLetterA);
    ASSERT_TRUE(iterateUntil([&] { return heard.types.size() >= 8; }));
    iterateFor(50ms);
    const std::vector<std::uint32_t> expected = {12, 12, 12, 12, 12, 12, kKeyDown, kKeyUp};
    EXPECT_EQ(heard.types, expected);
    dynamic_cast<linuxdesktop::LoopSource&>(*source).detach();
}

// Another client holds a grab of the comma: the agent names it once and goes on without it,
// holding its other keys; a synthetic event the server refuses is reported, and nothing ends.
TEST_F(DesktopInput, AKeyAnotherClientGrabsIsLeftToItAndXErrorsEndNothing) {
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    int device = 0;
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(other, XIAllMasterDevices, &count);
    for (int i = 0; i < count; ++i) {
        if (devices[i].use == XIMasterKeyboard) device = devices[i].deviceid;
    }
    XIFreeDeviceInfo(devices);
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    XISetMask(bits.data(), XI_KeyPress);
    XIEventMask mask{device, static_cast<int>(bits.size()), bits.data()};
    XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
    ASSERT_EQ(XIGrabKeycode(other, device, static_cast<int>(kXComma), DefaultRootWindow(other), XIGrabModeAsync,
                            XIGrabModeAsync, False, &mask, 1, &any),
              0);
    XSync(other, False);

    XEvents events(dispatch_.mainQueue());
    KeyReceiver receiver;
    FakeKeyboard keyboard;
    TapScript script;
    script.onKeyDown = [](const platform::KeyView&) { std::this_thread::sleep_for(40ms); };
    ArmedTap armed(events, script);
    ASSERT_TRUE(armed.armed);
    EXPECT_EQ(events.refusedKeys(), std::vector<std::uint16_t>{0x2B});
    // The period is still held: it reaches the window after the callback's answer.
    keyboard.tap(kXPeriod);
    ASSERT_TRUE(iterateUntil([&] { return script.answerOf(0x2F) && receiver.arrivalOf(kXPeriod); }));
    EXPECT_GE(*receiver.arrivalOf(kXPeriod), *script.answerOf(0x2F));

    // Button 250 is past any the XTest pointer has: the server refuses it with BadValue.
    events.postEvent(0, events.makeMouseEvent(platform::kOtherMouseDown, platform::Point{200, 200}, 250));
    EXPECT_EQ(events.pointerLocation(), (platform::Point{200, 200}));
    XCloseDisplay(other);
}

TEST_F(DesktopInput, IBusEnginesAreListedSelectedAndCurrent) {
    auto connected = linuxdesktop::IBusInputSources::connect();
    ASSERT_TRUE(connected) << connected.problem().message();
    linuxdesktop::IBusInputSources& sources = **connected;
    auto byName = [&](const char* name) {
        return sources.inputSourceList(platform::Dictionary{{"TISPropertyInputSourceID", platform::Value(name)}},
                                       false);
    };
    for (const char* name : {"libpinyin", "xkb:us::eng", "libpinyin"}) {
        auto list = byName(name);
        ASSERT_TRUE(list);
        ASSERT_EQ(list->size(), 1U) << name;
        EXPECT_EQ(sources.selectInputSource(list->front()), 0);
        EXPECT_EQ(currentName(sources), name);
    }
    // Another client's switch is heard (the current engine is kept between reads). The client
    // reads the daemon's address file: a daemon restarted by an earlier test has a new address.
    for (const char* name : {"xkb:us::eng", "libpinyin"}) {
        ASSERT_EQ(std::system((std::string("env -u IBUS_ADDRESS ibus engine ") + name).c_str()), 0);
        EXPECT_TRUE(iterateUntil([&] { return currentName(sources) == name; }, 2s)) << currentName(sources);
    }
    // Another client switches and types the moment it hears the daemon say so: the engine the
    // key is decided against is the new one, though our copy of that word may not be read yet.
    {
        const auto inputs = linuxdesktop::IBusInputSources::addressInputsOfProcess();
        const std::string address =
            linuxdesktop::IBusInputSources::addressOfFile(inputs).value_or(inputs.ibusAddress.value_or(""));
        GDBusConnection* other = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        ASSERT_NE(other, nullptr);
        struct Heard {
            std::mutex mutex;
            std::string engine;
            int count = 0;
        } heard;
        // On the other connection's own thread, as soon as the message is there.
        const guint filter = g_dbus_connection_add_filter(
            other,
            [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) -> GDBusMessage* {
                GVariant* body = g_dbus_message_get_body(message);
                if (incoming && g_strcmp0(g_dbus_message_get_member(message), "GlobalEngineChanged") == 0 &&
                    body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
                    auto& heard = *static_cast<Heard*>(data);
                    std::lock_guard lock(heard.mutex);
                    heard.engine = g_variant_get_string(g_variant_get_child_value(body, 0), nullptr);
                    ++heard.count;
                }
                return message;
            },
            &heard, nullptr);
        g_variant_unref(g_dbus_connection_call_sync(
            other, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
            g_variant_new("(s)", "type='signal',interface='org.freedesktop.IBus',member='GlobalEngineChanged'"),
            nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr));
        for (int round = 0; round < 20; ++round) {
            const char* name = round % 2 == 0 ? "xkb:us::eng" : "libpinyin";
            int before = 0;
            {
                std::lock_guard lock(heard.mutex);
                before = heard.count;
            }
            GVariant* reply = g_dbus_connection_call_sync(
                other, "org.freedesktop.IBus", "/org/freedesktop/IBus", "org.freedesktop.IBus", "SetGlobalEngine",
                g_variant_new("(s)", name), nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
            ASSERT_NE(reply, nullptr);
            g_variant_unref(reply);
            const auto deadline = Clock::now() + 1s;
            auto isHeard = [&] {
                std::lock_guard lock(heard.mutex);
                return heard.count > before && heard.engine == name;
            };
            while (!isHeard() && Clock::now() < deadline) std::this_thread::yield();
            ASSERT_TRUE(isHeard()) << name;
            EXPECT_EQ(currentName(sources), name) << "round " << round;
        }
        g_dbus_connection_remove_filter(other, filter);
        g_object_unref(other);
    }
    EXPECT_EQ(byName("no-such-engine")->size(), 0U);
    auto us = byName("xkb:us::eng");
    EXPECT_EQ(sources.property(us->front(), "TISPropertyInputSourceType"), platform::Value("TISTypeKeyboardLayout"));
    EXPECT_EQ(sources.plainLayoutID(), "xkb:us::eng");
}

// The probe application, started for one test and ended with it.
class ProbeApp {
public:
    ProbeApp() {
        int input = -1;
        int output = -1;
        gchar* argv[] = {const_cast<gchar*>(VANEKEY_A11Y_PROBE_APP), nullptr};
        // GTK's input module takes IBUS_ADDRESS as it is; without it, the daemon's address file,
        // which stays right when an earlier test restarted the daemon.
        gchar** environment = g_environ_unsetenv(g_get_environ(), "IBUS_ADDRESS");
        g_spawn_async_with_pipes(nullptr, argv, environment, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_, &input,
                                 &output, nullptr, nullptr);
        g_strfreev(environment);
        input_ = input;
        reader_ = std::thread([this, output] {
            FILE* stream = fdopen(output, "r");
            char line[512];
            while (stream != nullptr && std::fgets(line, sizeof line, stream) != nullptr) {
                std::lock_guard lock(mutex_);
                lines_.emplace_back(line, Clock::now());
            }
            if (stream != nullptr) std::fclose(stream);
        });
    }
    ~ProbeApp() {
        if (input_ >= 0) close(input_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
    }
    std::optional<std::string> lineStartingWith(const std::string& prefix) {
        std::lock_guard lock(mutex_);
        for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
            if (it->first.rfind(prefix, 0) == 0) return it->first;
        }
        return std::nullopt;
    }
    // The field's text after the last change, and when it was reported.
    std::optional<std::pair<std::string, Clock::time_point>> lastText() {
        std::lock_guard lock(mutex_);
        for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
            if (it->first.rfind("text ", 0) != 0) continue;
            std::string rest = it->first.substr(5);
            rest = rest.substr(rest.find(' ') + 1);
            if (!rest.empty() && rest.back() == '\n') rest.pop_back();
            return std::pair{rest, it->second};
        }
        return std::nullopt;
    }

private:
    GPid pid_ = 0;
    int input_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, Clock::time_point>> lines_;
};

std::string stringAttribute(linuxdesktop::AtspiAccessibility& accessibility, const platform::ElementRef& element,
                            const char* name) {
    auto value = accessibility.copyAttributeValue(element, name);
    return value && value->asString() ? *value->asString() : "";
}

TEST_F(DesktopInput, AGtkFieldAnswersUnderTheAgentsAttributeNamesAndForcedPunctuationTypesAscii) {
    auto joined = linuxdesktop::AtspiAccessibility::connect();
    ASSERT_TRUE(joined) << joined.problem().message();
    linuxdesktop::AtspiAccessibility& accessibility = **joined;
    ASSERT_TRUE(accessibility.isProcessTrusted());
    auto connected = linuxdesktop::IBusInputSources::connect();
    ASSERT_TRUE(connected) << connected.problem().message();
    linuxdesktop::IBusInputSources& sources = **connected;
    XEvents events(dispatch_.mainQueue());
    ProbeApp app;
    ASSERT_TRUE(iterateUntil([&] { return app.lineStartingWith("field ").has_value(); }, 10s));
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::sscanf(app.lineStartingWith("field ")->c_str(), "field %d %d %d %d", &x, &y, &width, &height);
    const platform::Point centre{x + width / 2.0, y + height / 2.0};
    events.postEvent(0, events.makeMouseEvent(1, centre, 0));
    events.postEvent(0, events.makeMouseEvent(2, centre, 0));

    platform::ElementRef focused;
    ASSERT_TRUE(iterateUntil(
        [&] {
            auto value = accessibility.copyAttributeValue(accessibility.systemWideElement(), "AXFocusedUIElement");
            focused = value && value->asElement() ? *value->asElement() : nullptr;
            return focused && stringAttribute(accessibility, focused, "AXTitle") == "Probe";
        },
        10s));
    struct Expected {
        const char* attribute;
        const char* value;
    };
    const Expected expected[] = {
        {"AXRole", "AXTextField"},
        {"AXTitle", "Probe"},
        {"AXDescription", "The probe field"},
        {"AXPlaceholderValue", "Type here"},
        {"AXIdentifier", "probe-field"},
        {"AXSubrole", ""},
    };
    for (const Expected& e : expected)
        EXPECT_EQ(stringAttribute(accessibility, focused, e.attribute), e.value) << e.attribute;
    EXPECT_FALSE(stringAttribute(accessibility, focused, "AXRoleDescription").empty());
    auto window = accessibility.copyAttributeValue(focused, "AXWindow");
    ASSERT_TRUE(window && window->asElement());
    EXPECT_EQ(stringAttribute(accessibility, *window->asElement(), "AXRole"), "AXWindow");

    // The agent's eight reads of a click, timed.
    const char* reads[] = {"AXIdentifier",       "AXHelp",       "AXRole", "AXRoleDescription", "AXSubrole", "AXTitle",
                           "AXPlaceholderValue", "AXDescription"};
    const auto started = Clock::now();
    auto value = accessibility.copyAttributeValue(accessibility.systemWideElement(), "AXFocusedUIElement");
    for (const char* read : reads) (void)accessibility.copyAttributeValue(*value->asElement(), read);
    std::printf("[figure] focused element and its eight attributes: %.3f ms\n",
                std::chrono::duration<double, std::milli>(Clock::now() - started).count());

    // Forced punctuation: Pinyin types "，"; switched to the US layout while the key waits
    // (and 10 ms for it to settle), the field gets ",".
    auto select = [&](const char* name) {
        auto list =
            sources.inputSourceList(platform::Dictionary{{"TISPropertyInputSourceID", platform::Value(name)}}, false);
        ASSERT_TRUE(list && !list->empty());
        ASSERT_EQ(sources.selectInputSource(list->front()), 0);
    };
    FakeKeyboard keyboard;
    select("libpinyin");
    iterateFor(200ms);
    keyboard.tap(kXComma);
    ASSERT_TRUE(iterateUntil([&] { return app.lastText() && app.lastText()->first == "，"; }, 3s))
        << (app.lastText() ? app.lastText()->first : "no text");

    // The agent's work for a forced key: it reads the current source to come back to, selects
    // the US layout and waits 10 ms for the switch to settle.
    std::string before;
    std::vector<double> readTimes;
    std::vector<double> selections;
    TapScript script;
    script.onKeyDown = [&](const platform::KeyView& key) {
        if (key.keyCode != 0x2B) return;
        const auto started = Clock::now();
        before = currentName(sources);
        auto list = sources.inputSourceList(
            platform::Dictionary{{"TISPropertyInputSourceID", platform::Value("xkb:us::eng")}}, false);
        const auto listed = Clock::now();
        if (list && !list->empty()) (void)sources.selectInputSource(list->front());
        readTimes.push_back(std::chrono::duration<double, std::milli>(listed - started).count());
        selections.push_back(std::chrono::duration<double, std::milli>(Clock::now() - listed).count());
        std::this_thread::sleep_for(10ms);
    };
    ArmedTap armed(events, script);
    ASSERT_TRUE(armed.armed);
    std::string typed = "，";
    std::vector<double> forced;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        select("libpinyin");
        iterateFor(100ms);
        before.clear();
        const auto pressed = Clock::now();
        keyboard.tap(kXComma);
        typed += ",";
        ASSERT_TRUE(iterateUntil([&] { return app.lastText() && app.lastText()->first == typed; }, 3s))
            << (app.lastText() ? app.lastText()->first : "no text");
        EXPECT_EQ(before, "libpinyin");
        forced.push_back(std::chrono::duration<double, std::milli>(app.lastText()->second - pressed).count());
    }
    std::sort(forced.begin(), forced.end());
    std::printf(
        "[figure] forced comma, XTest press to the field's text: median %.3f ms (min %.3f, max %.3f, %zu keys)\n",
        forced[forced.size() / 2], forced.front(), forced.back(), forced.size());
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    std::printf("[figure] in the callback: current source and list %.3f ms, SetGlobalEngine %.3f ms (medians)\n",
                median(readTimes), median(selections));
    for (const auto& timing : events.heldKeyTimings()) {
        std::printf("[figure] held key: arrival to answer %lld us, answer to replay sent %lld us\n",
                    static_cast<long long>(timing.untilAnswer.count()),
                    static_cast<long long>(timing.untilReplay.count()));
    }
    const auto selecting = Clock::now();
    select("xkb:us::eng");
    std::printf("[figure] SetGlobalEngine with its list: %.3f ms\n",
                std::chrono::duration<double, std::milli>(Clock::now() - selecting).count());

    // A letter is not held: it types as fast with the tap as without.
    auto typeLetter = [&](const std::string& expected) {
        const auto start = Clock::now();
        keyboard.tap(kXLetterA);
        EXPECT_TRUE(iterateUntil([&] { return app.lastText() && app.lastText()->first == expected; }, 3s));
        return std::chrono::duration<double, std::milli>(app.lastText()->second - start).count();
    };
    iterateFor(100ms);
    const double withTap = typeLetter(typed += "a");
    armed.loopSource->detach();
    ASSERT_TRUE(iterateUntil([&] { return !events.areKeysGrabbed(); }));
    const double withoutTap = typeLetter(typed += "a");
    std::printf("[figure] letter, XTest press to the field's text: %.3f ms with the tap, %.3f ms without\n", withTap,
                withoutTap);
    select("libpinyin");
}

// What the process writes on its standard error while it lives.
class StandardErrorCapture {
public:
    StandardErrorCapture() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO)) {
        std::fflush(stderr);
        dup2(fileno(file_), STDERR_FILENO);
    }
    ~StandardErrorCapture() {
        restore();
        std::fclose(file_);
    }
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;
    // Ends the capture; the lines written meanwhile.
    std::vector<std::string> lines() {
        restore();
        std::vector<std::string> lines;
        std::rewind(file_);
        char line[1024];
        while (std::fgets(line, sizeof line, file_) != nullptr) lines.emplace_back(line);
        return lines;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    FILE* file_;
    int saved_;
};

// The process that owns a name on a bus (the session bus by default), or 0.
unsigned ownerProcess(const char* name, GDBusConnection* on = nullptr) {
    GDBusConnection* bus = on != nullptr ? static_cast<GDBusConnection*>(g_object_ref(on))
                                         : g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) return 0;
    unsigned pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return pid;
}

// Late: it restarts the session's accessibility registry and bus.
TEST_F(DesktopInput, TheFocusIsHeardAgainAfterTheRegistryOrTheAccessibilityBusRestarts) {
    auto joined = linuxdesktop::AtspiAccessibility::connect();
    ASSERT_TRUE(joined) << joined.problem().message();
    linuxdesktop::AtspiAccessibility& accessibility = **joined;
    XEvents events(dispatch_.mainQueue());
    auto focusedTitle = [&] {
        auto value = accessibility.copyAttributeValue(accessibility.systemWideElement(), "AXFocusedUIElement");
        return value && value->asElement() ? stringAttribute(accessibility, *value->asElement(), "AXTitle")
                                           : std::string();
    };
    // A click into a field, then the focus as the accessibility interface tells it.
    auto clickInto = [&](ProbeApp& app, const std::string& label, const std::string& title) {
        if (!iterateUntil([&] { return app.lineStartingWith(label + " ").has_value(); }, 10s)) return false;
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        std::sscanf(app.lineStartingWith(label + " ")->c_str() + label.size(), "%d %d %d %d", &x, &y, &width, &height);
        const platform::Point centre{x + width / 2.0, y + height / 2.0};
        events.postEvent(0, events.makeMouseEvent(1, centre, 0));
        iterateFor(50ms);
        events.postEvent(0, events.makeMouseEvent(2, centre, 0));
        const bool seen = iterateUntil([&] { return focusedTitle() == title; }, 10s);
        if (!seen) std::printf("focused: \"%s\", expected \"%s\"\n", focusedTitle().c_str(), title.c_str());
        return seen;
    };
    // Each field in turn: the second is only told by a focus event, as the first was read.
    auto bothFields = [&](ProbeApp& app) {
        return clickInto(app, "field", "Probe") && clickInto(app, "second", "Second");
    };
    ProbeApp early;
    ASSERT_TRUE(bothFields(early));

    // The registry restarted: it has forgotten who listens to focus events, and the
    // applications stop sending them until someone says so again.
    {
        gchar* address = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
            "GetAddress", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        ASSERT_NE(reply, nullptr);
        g_variant_get(reply, "(s)", &address);
        g_variant_unref(reply);
        GDBusConnection* a11y = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_free(address);
        ASSERT_NE(a11y, nullptr);
        const unsigned registry = ownerProcess("org.a11y.atspi.Registry", a11y);
        ASSERT_NE(registry, 0U);
        ASSERT_EQ(kill(static_cast<pid_t>(registry), SIGTERM), 0);
        // Nobody but the agent asks for a new one.
        EXPECT_TRUE(iterateUntil(
            [&] {
                const unsigned now = ownerProcess("org.a11y.atspi.Registry", a11y);
                return now != 0 && now != registry;
            },
            5s));
        g_object_unref(a11y);
        EXPECT_TRUE(bothFields(early));
    }

    StandardErrorCapture said;
    const unsigned launcher = ownerProcess("org.a11y.Bus");
    ASSERT_NE(launcher, 0U);
    // The launcher takes its bus with it; asked for again, the session bus starts a new one.
    ASSERT_EQ(kill(static_cast<pid_t>(launcher), SIGTERM), 0);
    ASSERT_TRUE(iterateUntil([] { return ownerProcess("org.a11y.Bus") == 0; }, 5s));
    iterateFor(300ms);
    EXPECT_FALSE(accessibility.copyAttributeValue(accessibility.systemWideElement(), "AXFocusedUIElement"));
    ASSERT_EQ(std::system("gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus "
                          "--method org.a11y.Bus.GetAddress >/dev/null"),
              0);
    ASSERT_TRUE(iterateUntil([&] { return accessibility.isProcessTrusted(); }, 5s));
    {
        ProbeApp app;
        EXPECT_TRUE(bothFields(app));
    }
    const std::vector<std::string> lines = said.lines();
    for (const std::string& line : lines) std::printf("said: %s", line.c_str());
    auto count = [&](const char* text) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_EQ(count("accessibility bus is gone"), 1);
    EXPECT_EQ(count("accessibility bus is back"), 1);
}

// Last: it restarts the session's ibus-daemon.
TEST_F(DesktopInput, IBusRestartedIsServedAgain) {
    using linuxdesktop::IBusInputSources;
    // As on a desktop where IBUS_ADDRESS is not set: the address file leads to the daemon.
    const std::string exported = g_getenv("IBUS_ADDRESS") ? g_getenv("IBUS_ADDRESS") : "";
    g_unsetenv("IBUS_ADDRESS");
    auto addressNow = [] {
        gchar* contents = nullptr;
        auto path = IBusInputSources::addressFilePath(IBusInputSources::addressInputsOfProcess());
        if (!path || !g_file_get_contents(path->c_str(), &contents, nullptr, nullptr)) return std::string();
        std::string address = IBusInputSources::addressFromFile(contents).value_or("");
        g_free(contents);
        return address;
    };
    const std::string before = addressNow();
    ASSERT_FALSE(before.empty());
    auto connected = IBusInputSources::connect();
    ASSERT_TRUE(connected) << connected.problem().message();
    IBusInputSources& sources = **connected;
    ASSERT_NE(sources.currentKeyboardInputSource(), nullptr);
    ASSERT_EQ(std::system("ibus restart >/dev/null 2>&1"), 0);
    // The daemon starts itself again on a new address, and the same object serves again.
    EXPECT_TRUE(iterateUntil([&] { return addressNow() != before && !addressNow().empty(); }, 10s));
    // A restarted daemon has no global engine until one is selected.
    EXPECT_TRUE(iterateUntil(
        [&] {
            auto us = sources.inputSourceList(
                platform::Dictionary{{"TISPropertyInputSourceID", platform::Value("xkb:us::eng")}}, false);
            return us && !us->empty() && sources.selectInputSource(us->front()) == 0 &&
                   sources.currentKeyboardInputSource() != nullptr;
        },
        10s));
    g_setenv("IBUS_ADDRESS", addressNow().empty() ? exported.c_str() : addressNow().c_str(), TRUE);
    // The new daemon's changes are heard as the old one's were.
    ASSERT_EQ(std::system("ibus engine libpinyin"), 0);
    EXPECT_TRUE(iterateUntil([&] { return currentName(sources) == "libpinyin"; }, 2s)) << currentName(sources);
    // A process that still has the old daemon's address exported finds the new one by its file.
    const std::string current = addressNow();
    g_setenv("IBUS_ADDRESS", before.c_str(), TRUE);
    auto later = IBusInputSources::connect();
    ASSERT_TRUE(later) << later.problem().message();
    EXPECT_EQ(currentName(**later), "libpinyin");
    g_setenv("IBUS_ADDRESS", current.c_str(), TRUE);
}

}  // namespace

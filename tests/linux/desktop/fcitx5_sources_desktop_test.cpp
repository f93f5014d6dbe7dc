// The fcitx5 input sources on a real desktop under fcitx5 (scripts/desktop-session.sh --im
// fcitx5): the group's methods, a selection for the focused field, and a selection for a field
// that lost the focus, which waits for it. A GTK window of two fields gives the fields.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Linux/Fcitx5InputSources.h"
#include "Platform/Value.h"

// Last: Xlib's macros (None, Bool, Status) would rename what the headers above declare.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace std::chrono_literals;
using linuxdesktop::Fcitx5InputSources;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kIdentifier = "TISPropertyInputSourceID";

bool iterateUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (done()) return true;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    }
    return done();
}

// The probe application's two fields ("field" and "second" lines of its output), clicked with
// XTest; it ends when its standard input closes.
class TwoFields {
public:
    TwoFields() {
        int input = -1;
        int output = -1;
        gchar* argv[] = {const_cast<gchar*>(VANEKEY_A11Y_PROBE_APP), nullptr};
        g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_, &input,
                                 &output, nullptr, nullptr);
        input_ = input;
        reader_ = std::thread([this, output] {
            FILE* stream = fdopen(output, "r");
            char line[512];
            while (stream != nullptr && std::fgets(line, sizeof line, stream) != nullptr) {
                std::lock_guard lock(mutex_);
                lines_.emplace_back(line);
            }
            if (stream != nullptr) std::fclose(stream);
        });
        display_ = XOpenDisplay(nullptr);
    }
    ~TwoFields() {
        if (display_ != nullptr) XCloseDisplay(display_);
        if (input_ >= 0) close(input_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
    }
    // Clicks into the first field ("field") or the second ("second").
    bool click(const std::string& which) {
        std::optional<std::string> place;
        iterateUntil([&] { return (place = line(which + " ")).has_value(); });
        if (!place || display_ == nullptr) return false;
        std::istringstream words(place->substr(which.size() + 1));
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        words >> x >> y >> width >> height;
        XTestFakeMotionEvent(display_, -1, x + width / 2, y + height / 2, CurrentTime);
        XTestFakeButtonEvent(display_, 1, True, CurrentTime);
        XTestFakeButtonEvent(display_, 1, False, CurrentTime);
        XFlush(display_);
        return true;
    }

private:
    std::optional<std::string> line(const std::string& prefix) {
        std::lock_guard lock(mutex_);
        for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
            if (it->rfind(prefix, 0) == 0) return *it;
        }
        return std::nullopt;
    }
    GPid pid_ = 0;
    int input_ = -1;
    Display* display_ = nullptr;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class Fcitx5Sources : public ::testing::Test {
protected:
    void SetUp() override {
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_NE(bus_, nullptr);
        ASSERT_EQ(Fcitx5InputSources::probe(bus_), std::nullopt) << "run inside desktop-session.sh --im fcitx5";
        sources_ = std::make_unique<Fcitx5InputSources>([this] { return bus_; });
    }
    void TearDown() override {
        sources_.reset();
        if (bus_ != nullptr) g_object_unref(bus_);
    }
    std::string current() {
        const platform::InputSourceRef source = sources_->currentKeyboardInputSource();
        if (!source) return {};
        auto value = sources_->property(source, kIdentifier);
        return value && value->asString() ? std::string(*value->asString()) : std::string();
    }
    platform::InputSourceRef named(const std::string& name) {
        auto list = sources_->inputSourceList({{std::string(kIdentifier), platform::Value(name)}}, false);
        return list && list->size() == 1 ? list->front() : nullptr;
    }
    // fcitx5's focused input context changed from `before` (it hears of the focus a moment after
    // the application).
    std::string focusedContext() {
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, Fcitx5InputSources::serviceName, "/controller", "org.fcitx.Fcitx.Controller1", "DebugInfo", nullptr,
            G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
        if (reply == nullptr) return {};
        const gchar* text = nullptr;
        g_variant_get(reply, "(&s)", &text);
        std::istringstream lines(text);
        std::string line;
        std::string focused;
        while (std::getline(lines, line)) {
            if (line.find(" focus:1") != std::string::npos) focused = line.substr(line.find('[') + 1, 32);
        }
        g_variant_unref(reply);
        return focused;
    }
    // A click that lands before the application's window takes input (its input context not yet
    // made with fcitx5, as for the first window of a loaded session) focuses nothing: the field
    // is clicked again until fcitx5 has a focused context, as a user clicks again.
    bool focus(TwoFields& fields, const std::string& which) {
        const std::string before = focusedContext();
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            if (!fields.click(which)) return false;
            if (iterateUntil(
                    [&] {
                        const std::string now = focusedContext();
                        return !now.empty() && now != before;
                    },
                    1000ms)) {
                return true;
            }
        }
        return false;
    }

    GDBusConnection* bus_ = nullptr;
    std::unique_ptr<Fcitx5InputSources> sources_;
};

TEST_F(Fcitx5Sources, TheGroupsMethodsAreListedAndSelectedForTheFocusedField) {
    // No field: fcitx5 has no method of its own.
    EXPECT_EQ(current(), "");
    auto enabled = sources_->inputSourceList({}, false);
    ASSERT_TRUE(enabled);
    std::vector<std::string> names;
    for (const auto& source : *enabled) names.emplace_back(*sources_->property(source, kIdentifier)->asString());
    EXPECT_EQ(names, (std::vector<std::string>{"keyboard-us", "pinyin"}));
    EXPECT_EQ(sources_->plainLayoutID(), "keyboard-us");
    auto all = sources_->inputSourceList({}, true);
    ASSERT_TRUE(all);
    EXPECT_GE(all->size(), enabled->size());
    EXPECT_TRUE(sources_->inputSourceList({{std::string(kIdentifier), platform::Value("libpinyin")}}, true)->empty());

    TwoFields fields;
    ASSERT_TRUE(focus(fields, "field"));
    // A new field starts with the group's first method.
    EXPECT_EQ(current(), "keyboard-us");
    ASSERT_EQ(sources_->selectInputSource(named("pinyin")), 0);
    EXPECT_EQ(current(), "pinyin");
    // After a click into the field it is in, a selection still reaches it.
    ASSERT_EQ(sources_->selectInputSource(named("keyboard-us")), 0);
    EXPECT_EQ(current(), "keyboard-us");
    ASSERT_TRUE(fields.click("field"));
    iterateUntil([] { return false; }, 300ms);
    ASSERT_EQ(sources_->selectInputSource(named("pinyin")), 0);
    EXPECT_EQ(current(), "pinyin");
    // The other field keeps its own.
    ASSERT_TRUE(focus(fields, "second"));
    EXPECT_EQ(current(), "keyboard-us");
    ASSERT_TRUE(focus(fields, "field"));
    EXPECT_EQ(current(), "pinyin");
}

TEST_F(Fcitx5Sources, ASelectionForAFieldThatLostTheFocusWaitsForItAndChangesNoOther) {
    std::string focusedElement = "first";
    sources_->setFocusedElementHandler([&]() -> std::optional<std::string> { return focusedElement; });
    TwoFields fields;
    ASSERT_TRUE(focus(fields, "field"));
    ASSERT_EQ(sources_->selectInputSource(named("pinyin")), 0);
    // A forced key: its field, the US keyboard there.
    const platform::FieldRef forced = sources_->focusedField();
    ASSERT_NE(forced, nullptr);
    ASSERT_EQ(sources_->selectInputSource(named("keyboard-us")), 0);

    // The focus moves on before the restore.
    ASSERT_TRUE(focus(fields, "second"));
    focusedElement = "second";
    EXPECT_EQ(sources_->selectInputSource(named("pinyin"), forced), 0);
    EXPECT_EQ(current(), "keyboard-us") << "the restore reached the field with the focus";
    std::this_thread::sleep_for(200ms);
    g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(current(), "keyboard-us");

    // Back in its field, it lands there.
    ASSERT_TRUE(focus(fields, "field"));
    focusedElement = "first";
    EXPECT_TRUE(iterateUntil([&] { return current() == "pinyin"; })) << current() << " focused " << focusedContext();
    ASSERT_TRUE(focus(fields, "second"));
    focusedElement = "second";
    EXPECT_EQ(current(), "keyboard-us");

    // With the focus still in its field, a restore is at once.
    const platform::FieldRef here = sources_->focusedField();
    EXPECT_EQ(sources_->selectInputSource(named("pinyin"), here), 0);
    EXPECT_EQ(current(), "pinyin");
}

// What the process writes on its standard error while it lives.
class StandardErrorCapture {
public:
    StandardErrorCapture() : file_(std::tmpfile()), saved_(dup(2)) {
        std::fflush(stderr);
        dup2(fileno(file_), 2);
    }
    ~StandardErrorCapture() {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        std::fclose(file_);
    }
    std::string text() {
        std::fflush(stderr);
        std::string all;
        std::rewind(file_);
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, file_) != nullptr) all += buffer;
        return all;
    }

private:
    FILE* file_;
    int saved_;
};

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST_F(Fcitx5Sources, ARestartedFcitx5IsToldOnceAndServedAgain) {
    TwoFields fields;
    ASSERT_TRUE(focus(fields, "field"));
    ASSERT_EQ(current(), "keyboard-us");
    GVariant* owner =
        g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "GetConnectionUnixProcessID", g_variant_new("(s)", Fcitx5InputSources::serviceName),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    ASSERT_NE(owner, nullptr);
    guint32 pid = 0;
    g_variant_get(owner, "(u)", &pid);
    g_variant_unref(owner);

    StandardErrorCapture said;
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGTERM), 0);
    EXPECT_TRUE(iterateUntil([&] { return !sources_->inputSourceList({}, false); })) << "still listed";
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(current(), "");
        EXPECT_EQ(sources_->selectInputSource(named("pinyin")), -50);
    }

    // Started again as the session started it, with the same profile.
    gchar* argv[] = {const_cast<gchar*>("fcitx5"),
                     const_cast<gchar*>("--disable=wayland,waylandim,kimpanel,notificationitem"), nullptr};
    ASSERT_TRUE(g_spawn_async(
        nullptr, argv, nullptr,
        static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
        nullptr, nullptr, nullptr, nullptr));
    // Ready once Pinyin is loaded (its configuration comes from the loaded add-on), as the
    // session waited for the first time: a call before may wait for it and time out.
    EXPECT_TRUE(iterateUntil(
        [&] {
            GVariant* config = g_dbus_connection_call_sync(bus_, Fcitx5InputSources::serviceName, "/controller",
                                                           "org.fcitx.Fcitx.Controller1", "GetConfig",
                                                           g_variant_new("(s)", "fcitx://config/addon/pinyin"), nullptr,
                                                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, nullptr);
            if (config != nullptr) g_variant_unref(config);
            return config != nullptr;
        },
        20000ms));
    EXPECT_TRUE(iterateUntil([&] { return sources_->inputSourceList({}, false).has_value(); }, 20000ms));
    // The application finds the new instance itself; its fields have methods again once one
    // takes the focus anew.
    ASSERT_TRUE(iterateUntil([&] { return focus(fields, "second"); }, 20000ms));
    ASSERT_TRUE(focus(fields, "field"));
    EXPECT_EQ(current(), "keyboard-us");
    ASSERT_EQ(sources_->selectInputSource(named("pinyin")), 0);
    EXPECT_EQ(current(), "pinyin");

    const std::string text = said.text();
    EXPECT_EQ(countOf(text, "fcitx5 is gone"), 1u) << text;
    EXPECT_EQ(countOf(text, "fcitx5 is back"), 1u) << text;
}

}  // namespace

// The waits a user can feel, in real time on a live agent, each measured from the clock of the
// process that sends the key (a thread of its own here), not from when the desktop took it: a
// key typed while a capture rewrites the list, while the count of a switching click is
// written, and while the agent launches and reads its settings; beside the floor, a key sent
// to the idle agent in the same run. Counters: the longest and the median wait of the keys sent
// meanwhile (one every 5 ms), in milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Value.h"
#include "Sim/Desktop.h"
#include "Sim/KeyboardLayout.h"
#include "Sim/SimAccessibility.h"
#include "Sim/SimEvents.h"
#include "Sim/SimInputSources.h"
#include "Sim/SimUserDefaults.h"
#include "Sim/SimWorkspace.h"
#include "Store/PreferencesFile.h"
#include "VanekeyAgent/AppDelegate.h"
#include "VanekeyAgent/QXInputMonitor.h"
#include "VanekeyAgent/QXSharedSettings.h"
#include "VanekeyAgent/QXUIFocusManager.h"
#include "bench/CompanionLists.h"

namespace {

namespace fs = std::filesystem;
using platform::Dictionary;
using platform::Value;
using namespace std::chrono_literals;

constexpr const char* kABC = "com.apple.keylayout.ABC";
constexpr const char* kPinyin = "com.apple.inputmethod.SCIM.ITABC";
constexpr std::string_view kListKey = "arrOfLocationInfoPro";

// XML: the binary writer of libplist 2.2 takes time quadratic in the number of objects.
const std::string& suiteBytes(std::int64_t records) {
    static std::map<std::int64_t, std::string> made;
    auto it = made.find(records);
    if (it == made.end()) {
        Value suite(Dictionary{{std::string(kListKey), Value(bench_support::companionLocationList(records))},
                               {"SwitchTimes", Value(41)}});
        it = made.emplace(records, store::serializePropertyList(suite, store::FileFormat::xml)).first;
    }
    return it->second;
}

// The live agent on a real-time desktop: the direct edition of the companion runs, TextEdit is
// frontmost with a focused text area, Pinyin is current, the agent is trusted.
struct LiveDesktop {
    sim::Desktop desktop{realTime()};
    fs::path path = desktop.userDefaults().suitePath(QXSharedSettings::suiteName);

    static sim::DesktopOptions realTime() {
        sim::DesktopOptions options;
        options.clock = sim::ClockKind::realClock;
        return options;
    }

    explicit LiveDesktop(std::int64_t records) {
        desktop.workspace().launch(sim::AppSpec{"cn.tarnwick.VanekeyPlus", "Vanekey", {}, false});
        const auto textEdit = desktop.workspace().launch(sim::AppSpec{"com.apple.TextEdit", "TextEdit", {}, true});
        desktop.accessibility().setTrusted(true);
        sim::ElementSpec element;
        element.attributes.emplace("AXRole", platform::AttributeValue{std::string("AXTextArea")});
        element.attributes.emplace("AXIdentifier", platform::AttributeValue{std::string("First Text View")});
        desktop.accessibility().setFocusedElement(textEdit, desktop.accessibility().makeElement(element));
        desktop.inputSources().install({kABC, "ABC"});
        desktop.inputSources().install({kPinyin, "Pinyin - Simplified"});
        desktop.inputSources().makeCurrent(kPinyin);
        fs::create_directories(path.parent_path());
        bench_support::replaceFile(path, suiteBytes(records));
    }

    void launch() {
        desktop.launchAgent([] { return std::make_shared<AppDelegate>(); });
    }
    bool onMain(const std::function<bool()>& ask) {
        bool answer = false;
        desktop.postToMain([&] { answer = ask(); });
        desktop.runDue();
        return answer;
    }
    void runUntilLoaded() {
        while (!onMain([] { return QXSharedSettings::isLoaded(); })) desktop.runFor(1ms);
    }
};

// Another process sends a key every 5 ms from `start` until told to stop; the desktop takes
// each as soon as its driving thread is free, and the wait is from the send to the key's
// arrival in the application.
class KeySender {
public:
    explicit KeySender(LiveDesktop& live) : live_(live) {}

    // Drives the desktop until `isDone` holds, sending keys all the while; then the waits.
    std::vector<double> sendWhile(const std::function<bool()>& isDone) {
        const std::size_t typedBefore = live_.desktop.events().typedKeys().size();
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            while (!stop) {
                {
                    std::lock_guard lock(mutex_);
                    sent_.push_back(live_.desktop.now());
                }
                std::this_thread::sleep_for(5ms);
            }
        });
        const auto stroke = *sim::strokeForCharacter("a", 0);
        std::vector<platform::Time> sentTimes;
        while (!isDone()) {
            std::deque<platform::Time> due;
            {
                std::lock_guard lock(mutex_);
                due.swap(sent_);
            }
            for (const platform::Time at : due) {
                live_.desktop.events().keyDown(stroke);
                live_.desktop.events().keyUp(stroke);
                sentTimes.push_back(at);
            }
            live_.desktop.runFor(200us);
        }
        stop = true;
        sender.join();
        // Let the last keys arrive.
        live_.desktop.runFor(50ms);
        const auto& typed = live_.desktop.events().typedKeys();
        std::vector<double> waits;
        double longest = -1;
        for (std::size_t i = 0; i < sentTimes.size() && typedBefore + i < typed.size(); ++i) {
            waits.push_back(
                std::chrono::duration<double, std::milli>(typed[typedBefore + i].time - sentTimes[i]).count());
            if (waits.back() > longest) {
                longest = waits.back();
                longestSentAfter = std::chrono::duration<double, std::milli>(sentTimes[i] - sentTimes.front()).count();
            }
        }
        return waits;
    }

    // When the key that waited longest was sent, from the first key, in milliseconds.
    double longestSentAfter = 0;

private:
    LiveDesktop& live_;
    std::mutex mutex_;
    std::deque<platform::Time> sent_;
};

void report(benchmark::State& state, std::vector<double> waits, double longestSentAfter) {
    if (waits.empty()) {
        state.SkipWithError("no key arrived");
        return;
    }
    std::sort(waits.begin(), waits.end());
    state.counters["keys"] = static_cast<double>(waits.size());
    state.counters["max_wait_ms"] = waits.back();
    state.counters["median_wait_ms"] = waits[waits.size() / 2];
    state.counters["p99_wait_ms"] = waits[std::min(waits.size() - 1, waits.size() * 99 / 100)];
    state.counters["records"] = static_cast<double>(state.range(0));
    state.counters["longest_sent_at_ms"] = longestSentAfter;
}

// The floor: keys sent to the launched, idle agent for a quarter of a second.
void BM_KeyWaitIdleFloor(benchmark::State& state) {
    std::vector<double> waits;
    double longestSentAfter = 0;
    for (auto _ : state) {
        LiveDesktop live(state.range(0));
        live.launch();
        live.runUntilLoaded();
        KeySender sender(live);
        const platform::Time end = live.desktop.now() + 250ms;
        waits = sender.sendWhile([&] { return live.desktop.now() >= end; });
        longestSentAfter = sender.longestSentAfter;
    }
    report(state, std::move(waits), longestSentAfter);
}

// Fn-click in set-up mode: the capture appends to the list and rewrites the file.
void BM_KeyWaitBehindCapture(benchmark::State& state) {
    std::vector<double> waits;
    double longestSentAfter = 0;
    for (auto _ : state) {
        LiveDesktop live(state.range(0));
        live.launch();
        live.runUntilLoaded();
        live.desktop.effects().clear();
        live.desktop.postToMain([] { QXUIFocusManager::saveCurrentLocation(); });
        KeySender sender(live);
        waits = sender.sendWhile([&] {
            return live.desktop.effects().count(sim::EffectKind::notificationPosted, "AddLocationInfoByVanekeyAgent") >
                   0;
        });
        longestSentAfter = sender.longestSentAfter;
    }
    report(state, std::move(waits), longestSentAfter);
}

// A click that switched counts under "SwitchTimes"; the count is written a second later.
void BM_KeyWaitBehindTheCountsWrite(benchmark::State& state) {
    std::vector<double> waits;
    double longestSentAfter = 0;
    for (auto _ : state) {
        LiveDesktop live(state.range(0));
        live.launch();
        live.runUntilLoaded();
        live.desktop.effects().clear();
        live.desktop.postToMain([] { QXInputMonitor::selectInputSource(kABC); });
        live.desktop.runFor(900ms);
        KeySender sender(live);
        waits = sender.sendWhile(
            [&] { return live.desktop.effects().count(sim::EffectKind::settingWritten, "SwitchTimes") > 0; });
        longestSentAfter = sender.longestSentAfter;
    }
    report(state, std::move(waits), longestSentAfter);
}

// From the launch until the settings are in, and a little after.
void BM_KeyWaitDuringLaunch(benchmark::State& state) {
    std::vector<double> waits;
    double loadedAfter = 0;
    double longestSentAfter = 0;
    for (auto _ : state) {
        LiveDesktop live(state.range(0));
        const platform::Time start = live.desktop.now();
        live.launch();
        KeySender sender(live);
        platform::Time loaded{};
        waits = sender.sendWhile([&] {
            if (loaded == platform::Time{} && live.onMain([] { return QXSharedSettings::isLoaded(); })) {
                loaded = live.desktop.now();
            }
            return loaded != platform::Time{} && live.desktop.now() >= loaded + 50ms;
        });
        longestSentAfter = sender.longestSentAfter;
        loadedAfter = std::chrono::duration<double, std::milli>(loaded - start).count();
    }
    report(state, std::move(waits), longestSentAfter);
    state.counters["settings_in_after_ms"] = loadedAfter;
}

BENCHMARK(BM_KeyWaitIdleFloor)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyWaitBehindCapture)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyWaitBehindTheCountsWrite)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyWaitDuringLaunch)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Key-down handling as the keyboard tap runs it for every key of every application, with the
// companion running among 100 applications: a key that is no punctuation, a punctuation key in
// an application without Force English Symbols, and the forced path (selecting ABC; its settle
// sleep is virtual time on the simulated desktop and costs nothing here).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "Platform/Value.h"
#include "Platform/Workspace.h"
#include "Sim/Desktop.h"
#include "Sim/KeyboardLayout.h"
#include "Sim/SimEvents.h"
#include "Sim/SimInputSources.h"
#include "Sim/SimWorkspace.h"
#include "Store/PreferencesFile.h"
#include "VanekeyAgent/QXKeyboardEventListener.h"
#include "VanekeyAgent/QXSharedSettings.h"

namespace {

using platform::Dictionary;
using platform::Value;

constexpr const char* kABC = "com.apple.keylayout.ABC";
constexpr const char* kPinyin = "com.apple.inputmethod.SCIM.ITABC";
constexpr int kApplications = 100;
// Effects are recorded for every log line and selection; dropping them now and then keeps the
// record from growing through millions of iterations.
constexpr int kEffectsKept = 4096;

// 99 other applications and the companion last (the presence walk's worst case), 20 of them
// with their own entry under "vaneKey"; the frontmost is TextEdit, with Force English Symbols
// as asked.
struct KeyboardDesktop {
    sim::Desktop desktop;

    explicit KeyboardDesktop(bool textEditForced) {
        Dictionary perApplication;
        for (int i = 0; i < kApplications - 2; ++i) {
            std::string id = "com.example.app" + std::to_string(i);
            desktop.workspace().launch(sim::AppSpec{id, "App", {}, false});
            if (i < 20) perApplication.emplace(id, Value(Dictionary{{"ForceEnglishSymbols", Value(true)}}));
        }
        auto textEdit = desktop.workspace().launch(sim::AppSpec{"com.apple.TextEdit", "TextEdit", {}, false});
        desktop.workspace().launch(sim::AppSpec{"cn.tarnwick.VanekeyPlus", "Vanekey", {}, false});
        desktop.workspace().activate(textEdit);
        perApplication.emplace("com.apple.TextEdit", Value(Dictionary{{"ForceEnglishSymbols", Value(textEditForced)}}));
        store::PreferencesFile file(store::suiteFilePath(desktop.home(), QXSharedSettings::suiteName));
        file.merge(store::KeyChanges{{"vaneKey", Value(std::move(perApplication))},
                                     {"enableForceEnglishBrowserAddress", Value(true)}});
        desktop.inputSources().install({kABC, "ABC"});
        desktop.inputSources().install({kPinyin, "Pinyin - Simplified"});
        desktop.inputSources().makeCurrent(kPinyin);
        // The agent reads its settings at launch, and leaves keys alone until it has.
        desktop.postToMain([] { QXSharedSettings::loadInBackground(); });
        desktop.runFor(std::chrono::milliseconds(1));
        if (!QXSharedSettings::isLoaded()) std::abort();
    }
};

// The keys are handled inside one main-queue task, where the tap's callback runs: what the
// desktop does once per step (taking the folder watch's events) is not the key's.
void runKeyDowns(benchmark::State& state, const std::string& character, bool textEditForced) {
    KeyboardDesktop world(textEditForced);
    auto event = world.desktop.events().makeKeyEvent(platform::kKeyDown, *sim::strokeForCharacter(character, 0));
    auto& listener = QXKeyboardEventListener::shared();
    world.desktop.postToMain([&] {
        int sinceCleared = 0;
        for (auto _ : state) {
            listener.handleKeyDown(event);
            if (++sinceCleared == kEffectsKept) {
                state.PauseTiming();
                world.desktop.effects().clear();
                sinceCleared = 0;
                state.ResumeTiming();
            }
        }
    });
    world.desktop.runDue();
}

void BM_KeyDownLetter(benchmark::State& state) { runKeyDowns(state, "a", true); }
BENCHMARK(BM_KeyDownLetter);

void BM_KeyDownPunctuationWithoutTheSetting(benchmark::State& state) { runKeyDowns(state, ",", false); }
BENCHMARK(BM_KeyDownPunctuationWithoutTheSetting);

void BM_KeyDownForced(benchmark::State& state) {
    KeyboardDesktop world(true);
    auto event = world.desktop.events().makeKeyEvent(platform::kKeyDown, *sim::strokeForCharacter(",", 0));
    auto release = world.desktop.events().makeKeyEvent(platform::kKeyUp, *sim::strokeForCharacter(",", 0));
    auto& listener = QXKeyboardEventListener::shared();
    // Keys in main-queue tasks of a few hundred each; between them the key-ups' restores run.
    constexpr int kKeysPerTask = 256;
    bool isRunning = true;
    while (isRunning) {
        world.desktop.postToMain([&] {
            for (int key = 0; key < kKeysPerTask && (isRunning = state.KeepRunning()); ++key) {
                auto start = std::chrono::steady_clock::now();
                listener.handleKeyDown(event);
                auto end = std::chrono::steady_clock::now();
                state.SetIterationTime(std::chrono::duration<double>(end - start).count());
                // Back to Pinyin and no forcing, outside the measured time.
                listener.handleKeyUp(release);
                world.desktop.inputSources().makeCurrent(kPinyin);
            }
        });
        world.desktop.runFor(std::chrono::hours(1));
        world.desktop.effects().clear();
    }
}
BENCHMARK(BM_KeyDownForced)->UseManualTime();

// The floor of every key-down path: a walk of the 100 running applications (what the companion
// test costs when the list has changed) and one read of a setting held in memory.
void floorLoop(benchmark::State& state, const Dictionary& settings) {
    for (auto _ : state) {
        const platform::ApplicationList apps = platform::workspace().runningApplications();
        bool isCompanionRunning = false;
        for (const auto& app : *apps) {
            isCompanionRunning |= app->bundleIdentifier && app->bundleIdentifier->starts_with("cn.tarnwick.Vanekey");
        }
        const platform::Dictionary* perApplication = platform::dictionaryFor(settings, "vaneKey");
        benchmark::DoNotOptimize(isCompanionRunning);
        benchmark::DoNotOptimize(perApplication);
    }
}

void BM_KeyDownFloor(benchmark::State& state) {
    KeyboardDesktop world(true);
    const Dictionary settings{{"vaneKey", Value(Dictionary{{"com.apple.TextEdit", Value(true)}})}};
    world.desktop.postToMain([&] { floorLoop(state, settings); });
    world.desktop.runDue();
}
BENCHMARK(BM_KeyDownFloor);

}  // namespace

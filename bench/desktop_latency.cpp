// What the agent costs on a real desktop, each figure beside its floor in the same run. Run it
// inside a private desktop, under IBus or fcitx5 (the floors are measured under the same one):
//   scripts/desktop-session.sh [--im fcitx5] build/release/bench/desktop_latency --benchmark_repetitions=5
// Key figures: from the XTest key press to the test application's receipt of the character
// (the time the application stamped when its text changed). A letter, which the agent does
// not hold back, with and without the agent; a comma, forced to the US layout from Pinyin by
// the agent, beside the same comma typed with the US layout and no agent (the forced figure
// includes the 10 ms settle the agent waits after selecting the layout), and beside this
// program doing the least a forced key needs: select the US layout, wait 10 ms, type. Click figure: from
// the XTest click into a recorded field to the framework having the method the record names
// (IBus announces it; fcitx5 announces nothing, and the harness reads it every millisecond), beside
// the click's own delivery (click to the field's focus-in); the agent looks 100 ms after the
// press, so the check's own cost is the figure less 100 ms and the floor.
#include <X11/keysym.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "DesktopHarness.h"

namespace {

using namespace desktoptest;

constexpr const char* kApp = "org.vanekey.Bench";

// The desktop the benchmarks share: one application, and the companion and the agent once a
// benchmark wants them.
struct BenchDesktop {
    XInput input;
    EngineWatch engines;
    std::unique_ptr<TestApp> app;
    std::unique_ptr<Process> companion;
    std::unique_ptr<Process> agent;
    bool recorded = false;

    BenchDesktop() { app = std::make_unique<TestApp>(kApp); }

    void withAgent(bool wanted) {
        if (wanted && !agent) {
            if (!companion) {
                companion = startCompanion();
                if (desktoptest::companion({"force-english", kApp, "on"}).status != 0) {
                    throw std::runtime_error("force-english refused");
                }
            }
            agent = startAgent();
        } else if (!wanted && agent) {
            agent.reset();
        }
    }

    // One record, for the search field, that selects Pinyin; made by an Fn-click once. The keys
    // go to the notes field, which has none: a click there selects nothing behind their back.
    void recordSearchField() {
        if (recorded) {
            return;
        }
        withAgent(true);
        desktoptest::companion({"setup", "on"});
        const std::size_t from = companion->lineCount();
        const TestApp::Field search = app->field("search-field");
        input.click(search.centerX(), search.centerY(), {XK_Super_L}, 150ms);
        if (!companion->waitForLine(
                [](const std::string& line) { return line.find("AddLocationInfoByVanekeyAgent") != std::string::npos; },
                kEffectWait, from)) {
            throw std::runtime_error("no capture:\n" + agent->transcript());
        }
        desktoptest::companion({"setup", "off"});
        if (desktoptest::companion({"assign", "1", kPinyin}).status != 0) {
            throw std::runtime_error("assign refused");
        }
        recorded = true;
    }
};

BenchDesktop& desktop() {
    static BenchDesktop shared;
    return shared;
}

long long nanosecondsOf(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// Types `keysym` into the empty notes field and times press to receipt of `expected`; then
// empties the field again (untimed).
void timeKey(benchmark::State& state, unsigned long keysym, const std::string& expected, const char* engine,
             bool switchFirst = false) {
    BenchDesktop& shared = desktop();
    shared.app->focus(shared.input, "notes-field");
    // Empty, whatever an earlier benchmark left there.
    shared.engines.select(kUsLayout);
    shared.input.tap(XK_a, {XK_Control_L});
    shared.input.tap(XK_BackSpace);
    if (!shared.app->text("notes-field").empty() && !shared.app->waitForText("notes-field", "")) {
        state.SkipWithError("the field did not empty");
        return;
    }
    for (auto _ : state) {
        shared.engines.select(engine);
        if (!shared.engines.waitFor(engine, kEffectWait)) {
            state.SkipWithError("the engine did not change");
            break;
        }
        const auto pressed = Clock::now();
        if (switchFirst) {
            // What a forced key needs at the least: the US layout selected, the settle, the key.
            shared.engines.request(kUsLayout);
            std::this_thread::sleep_for(10ms);
        }
        shared.input.tap(keysym);
        const auto received = shared.app->waitForTextEnding("notes-field", expected);
        if (!received) {
            state.SkipWithError(
                ("no receipt of " + expected + ", the field holds " + shared.app->text("notes-field")).c_str());
            if (shared.agent) {
                std::fputs(shared.agent->transcript().c_str(), stderr);
            }
            break;
        }
        state.SetIterationTime(static_cast<double>(received->monotonicNanoseconds - nanosecondsOf(pressed)) / 1e9);
        // A forced key's restore comes 10 ms after its release; let it land before the next.
        if (std::string(engine) == kPinyin && !switchFirst) {
            shared.engines.waitFor(kPinyin, kEffectWait);
        }
        shared.input.tap(XK_BackSpace);
        if (!shared.app->waitForText("notes-field", "")) {
            state.SkipWithError("the field did not empty");
            break;
        }
    }
}

void BM_LetterFloor(benchmark::State& state) {
    desktop().withAgent(false);
    timeKey(state, XK_a, "a", kUsLayout);
}

void BM_LetterWithAgent(benchmark::State& state) {
    desktop().withAgent(true);
    timeKey(state, XK_a, "a", kUsLayout);
}

void BM_CommaFloor(benchmark::State& state) {
    desktop().withAgent(false);
    timeKey(state, XK_comma, ",", kUsLayout);
}

// The forced comma's own floor: no agent; from Pinyin, this program selects the US layout, waits
// the 10 ms settle and types the comma, timed from the selection.
void BM_CommaSwitchFloor(benchmark::State& state) {
    desktop().withAgent(false);
    timeKey(state, XK_comma, ",", kPinyin, true);
}

void BM_CommaForced(benchmark::State& state) {
    desktop().withAgent(true);
    timeKey(state, XK_comma, ",", kPinyin);
}

// A click's delivery: press to the focus-in of the field clicked, from the other field.
void BM_ClickFloor(benchmark::State& state) {
    BenchDesktop& shared = desktop();
    shared.withAgent(false);
    shared.app->focus(shared.input, "name-field");
    bool intoNotes = true;
    for (auto _ : state) {
        const auto pressed = Clock::now();
        const long long focused = shared.app->focus(shared.input, intoNotes ? "notes-field" : "name-field");
        state.SetIterationTime(static_cast<double>(focused - nanosecondsOf(pressed)) / 1e9);
        intoNotes = !intoNotes;
    }
}

void BM_ClickSwitch(benchmark::State& state) {
    BenchDesktop& shared = desktop();
    shared.recordSearchField();
    shared.withAgent(true);
    const TestApp::Field search = shared.app->field("search-field");
    // The US layout is selected for the search field itself: where each field keeps its own
    // method (fcitx5), a selection made in another field would leave the search field's, and the
    // click would find Pinyin there before the agent looked.
    shared.app->focus(shared.input, "name-field");
    shared.app->focus(shared.input, "search-field");
    // That click's own check selects Pinyin there: it comes before the first iteration's.
    shared.engines.waitFor(kPinyin, kEffectWait);
    for (auto _ : state) {
        shared.engines.select(kUsLayout);
        shared.engines.waitFor(kUsLayout, kEffectWait);
        const std::size_t before = shared.engines.changes().size();
        const auto pressed = Clock::now();
        shared.input.click(search.centerX(), search.centerY());
        const auto switched = shared.engines.waitFor(kPinyin, kEffectWait);
        if (!switched || shared.engines.changes().size() == before) {
            state.SkipWithError("the click selected nothing");
            std::fputs(shared.agent->transcript().c_str(), stderr);
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(*switched - pressed).count());
    }
}

// Which framework the figures are of, in the output's context.
const bool kFrameworkNamed = [] {
    benchmark::AddCustomContext("input method framework", framework() == Framework::fcitx5 ? "fcitx5" : "IBus");
    return true;
}();

BENCHMARK(BM_LetterFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_LetterWithAgent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_CommaFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_CommaSwitchFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_CommaForced)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_ClickFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_ClickSwitch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

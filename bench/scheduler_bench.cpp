// The simulated desktop's scheduler: what running a task costs now that each queue's work runs
// on a thread of its own under a baton (two thread hand-overs a task), and what a blocking
// call's park and wake-up cost. Real time: the work moves between threads.
#include <benchmark/benchmark.h>

#include "Platform/Dispatch.h"
#include "Sim/Desktop.h"

namespace {

// One task on the queue, run to its end.
void runOneTask(benchmark::State& state, const platform::QueueRef& queue, sim::Desktop& desktop) {
    int ran = 0;
    for (auto _ : state) {
        queue->async([&ran] { ++ran; });
        desktop.runDue();
    }
    if (ran != state.iterations()) state.SkipWithError("a task did not run");
}

void BM_MainQueueTask(benchmark::State& state) {
    sim::Desktop desktop;
    runOneTask(state, platform::mainQueue(), desktop);
}

void BM_SerialQueueTask(benchmark::State& state) {
    sim::Desktop desktop;
    runOneTask(state, platform::dispatch().makeSerialQueue("com.example.bench"), desktop);
}

// A batch of tasks on the main queue, as a burst of events posts them.
void BM_MainQueueBurstOf100(benchmark::State& state) {
    sim::Desktop desktop;
    auto main = platform::mainQueue();
    int ran = 0;
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) main->async([&ran] { ++ran; });
        desktop.runDue();
    }
    state.SetItemsProcessed(state.iterations() * 100);
}

// A task that blocks for a millisecond of virtual time: it parks, the clock moves, it wakes.
void BM_BlockingCallParksAndWakes(benchmark::State& state) {
    sim::Desktop desktop;
    auto& scheduler = desktop.scheduler();
    auto queue = platform::dispatch().makeSerialQueue("com.example.bench");
    for (auto _ : state) {
        queue->async([&scheduler] { scheduler.sleepFor(std::chrono::milliseconds(1)); });
        desktop.runFor(std::chrono::milliseconds(1));
    }
}

BENCHMARK(BM_MainQueueTask)->UseRealTime();
BENCHMARK(BM_SerialQueueTask)->UseRealTime();
BENCHMARK(BM_MainQueueBurstOf100)->UseRealTime();
BENCHMARK(BM_BlockingCallParksAndWakes)->UseRealTime();

}  // namespace

// The companion-presence test that precedes every settings read on the key and click paths:
// a walk of the running applications, which must not copy the list.
#include <benchmark/benchmark.h>

#include <string>

#include "Sim/Desktop.h"
#include "Sim/SimWorkspace.h"
#include "VanekeyAgent/QXSharedSettings.h"

namespace {

// Applications that are not the companion, with the companion last: the walk's worst case.
void setUpDesktop(sim::Desktop& desktop, std::int64_t others, bool withCompanion) {
    for (std::int64_t i = 0; i < others; ++i) {
        desktop.workspace().launch(sim::AppSpec{"com.example.app" + std::to_string(i), "App", {}, false});
    }
    if (withCompanion) desktop.workspace().launch(sim::AppSpec{"cn.tarnwick.VanekeyPlus", "Vanekey", {}, false});
}

void BM_CompanionRunning(benchmark::State& state) {
    sim::Desktop desktop;
    setUpDesktop(desktop, state.range(0), true);
    for (auto _ : state) benchmark::DoNotOptimize(QXSharedSettings::isCompanionRunning());
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CompanionRunning)->RangeMultiplier(10)->Range(10, 1000)->Complexity();

void BM_LocationInfoKeyWithoutCompanion(benchmark::State& state) {
    sim::Desktop desktop;
    setUpDesktop(desktop, state.range(0), false);
    for (auto _ : state) benchmark::DoNotOptimize(QXSharedSettings::locationInfoKey());
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LocationInfoKeyWithoutCompanion)->RangeMultiplier(10)->Range(10, 1000)->Complexity();

}  // namespace

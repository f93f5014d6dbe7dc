// Memory held for the location list, beside its floor, the bytes the binary file holds per
// record: the heap in use after the agent's first read of a list of N records, and again after
// the companion rewrote the file with one record more and the agent read it (no growth from one
// rewrite to the next). Also the value tree alone, built in memory. Figures are counters, in
// bytes per record; the times are incidental.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/Value.h"
#include "Sim/Desktop.h"
#include "Sim/SimUserDefaults.h"
#include "Store/PreferencesFile.h"
#include "VanekeyAgent/QXLocationIndex.h"
#include "VanekeyAgent/QXSharedSettings.h"
#include "bench/CompanionLists.h"

namespace {

namespace fs = std::filesystem;
using bench_support::replaceFile;
using platform::Dictionary;
using platform::Value;

constexpr std::string_view kListKey = "arrOfLocationInfoPro";

double heapInUse() {
    malloc_trim(0);
    return static_cast<double>(mallinfo2().uordblks);
}

// Resident bytes, as the system counts the process: what fragmentation keeps counts too.
double resident() {
    long pages = 0;
    long residentPages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &residentPages) != 2) residentPages = 0;
        std::fclose(statm);
    }
    return static_cast<double>(residentPages) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

std::string suiteBytes(std::int64_t records) {
    Value suite(Dictionary{{std::string(kListKey), Value(bench_support::companionLocationList(records))}});
    return store::serializePropertyList(suite, store::FileFormat::binary);
}

void BM_HeldPerRecord(benchmark::State& state) {
    const std::int64_t records = state.range(0);
    const std::string first = suiteBytes(records);
    const std::string rewritten = suiteBytes(records + 1);
    double held = 0;
    double afterRewrite = 0;
    double residentHeld = 0;
    double residentAfterRewrite = 0;
    for (auto _ : state) {
        sim::Desktop desktop;
        const fs::path path = desktop.userDefaults().suitePath(QXSharedSettings::suiteName);
        fs::create_directories(path.parent_path());
        const double before = heapInUse();
        const double residentBefore = resident();
        // What a click holds: the list as read, and its index.
        auto read = [&] {
            auto list = QXSharedSettings::open()->arrayForKey(kListKey);
            if (!list) state.SkipWithError("the suite does not read");
            return list ? QXLocationIndex::of(list) : nullptr;
        };
        replaceFile(path, first);
        auto index = read();
        held = heapInUse() - before;
        residentHeld = resident() - residentBefore;
        index.reset();
        replaceFile(path, rewritten);
        index = read();
        afterRewrite = heapInUse() - before;
        residentAfterRewrite = resident() - residentBefore;
    }
    state.counters["bytes_per_record"] = held / static_cast<double>(records);
    state.counters["bytes_per_record_after_rewrite"] = afterRewrite / static_cast<double>(records);
    state.counters["resident_per_record"] = residentHeld / static_cast<double>(records);
    state.counters["resident_per_record_after_rewrite"] = residentAfterRewrite / static_cast<double>(records);
}

// The floor: the bytes of the binary file per record.
void BM_HeldPerRecordFloor(benchmark::State& state) {
    const std::int64_t records = state.range(0);
    std::size_t bytes = 0;
    for (auto _ : state) bytes = suiteBytes(records).size();
    state.counters["bytes_per_record"] = static_cast<double>(bytes) / static_cast<double>(records);
}

// The value tree alone, as the list's records are built in memory.
void BM_ValueTreePerRecord(benchmark::State& state) {
    const std::int64_t records = state.range(0);
    double held = 0;
    for (auto _ : state) {
        const double before = heapInUse();
        auto list = std::make_shared<const platform::Array>(bench_support::companionLocationList(records));
        held = heapInUse() - before;
        benchmark::DoNotOptimize(list);
    }
    state.counters["bytes_per_record"] = held / static_cast<double>(records);
}

BENCHMARK(BM_HeldPerRecord)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeldPerRecordFloor)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValueTreePerRecord)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

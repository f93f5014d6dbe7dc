// Memory held for the location list, beside its floor, the bytes the binary file holds per
// record: the heap in use after the agent's first read of a list of N records, and again after
// the companion rewrote the file with one record more and the agent read it (no growth from one
// rewrite to the next). Also the value tree alone, built in memory. Figures are counters, in
// bytes per record; the times are incidental.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Value.h"
#include "Sim/Desktop.h"
#include "Sim/SimAccessibility.h"
#include "Sim/SimUserDefaults.h"
#include "Sim/SimWorkspace.h"
#include "Store/PreferencesFile.h"
#include "VanekeyAgent/AppDelegate.h"
#include "VanekeyAgent/QXInputMonitor.h"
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

// The whole agent's resident size in real time, as the live process has it: the agent launched
// on a desktop where the companion runs and the list holds `records`, its settings read and a
// click checked in an application with records (the index in use); then, `rewrites` times, the
// companion's rewrite of the file taken (the list the agent reads is another) and a click. In
// a process of its own, which starts with nothing of the runs before it, less what it inherits
// from the benchmark program (the files' bytes among it). Gives the resident size after the
// launch and after each rewrite, and the heap in use at the end; empty when the process failed.
struct LiveResidents {
    std::vector<double> resident;
    double heapInUse = 0;
};
LiveResidents liveAgentResidents(std::int64_t records, int rewrites) {
    const std::string bytes[2] = {suiteBytes(records), suiteBytes(records + 1)};
    const std::size_t figures = static_cast<std::size_t>(rewrites) + 2;
    int results[2];
    if (::pipe(results) != 0) return {};
    const pid_t child = ::fork();
    if (child < 0) return {};
    if (child > 0) {
        ::close(results[1]);
        std::vector<double> measured(figures);
        const auto wanted = static_cast<ssize_t>(figures * sizeof(double));
        ssize_t got = 0;
        while (got < wanted) {
            const ssize_t more = ::read(results[0], reinterpret_cast<char*>(measured.data()) + got, wanted - got);
            if (more <= 0) break;
            got += more;
        }
        ::close(results[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (got != wanted || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
        const double heap = measured.back();
        measured.pop_back();
        return LiveResidents{std::move(measured), heap};
    }
    ::close(results[0]);
    malloc_trim(0);
    const double inherited = resident();
    std::vector<double> measured;
    {
        sim::DesktopOptions options;
        options.clock = sim::ClockKind::realClock;
        sim::Desktop desktop(options);
        desktop.workspace().launch(sim::AppSpec{"cn.tarnwick.VanekeyPlus", "Vanekey", {}, false});
        desktop.workspace().launch(sim::AppSpec{"com.example.app7", "App", {}, true});
        desktop.accessibility().setTrusted(true);
        const fs::path path = desktop.userDefaults().suitePath(QXSharedSettings::suiteName);
        fs::create_directories(path.parent_path());
        replaceFile(path, bytes[0]);
        desktop.launchAgent([] { return std::make_shared<AppDelegate>(); });
        auto onMain = [&](auto work) {
            desktop.postToMain(work);
            desktop.runDue();
        };
        bool loaded = false;
        while (!loaded) {
            onMain([&] { loaded = QXSharedSettings::isLoaded(); });
            desktop.runFor(std::chrono::milliseconds(1));
        }
        auto listRead = [&] {
            const void* list = nullptr;
            onMain([&] { list = QXSharedSettings::open()->arrayForKey(kListKey).get(); });
            return list;
        };
        // The old snapshot is freed on the watching thread a moment after the last reader let go.
        auto clickAndSettle = [&] {
            onMain([] { QXInputMonitor::checkAndSwitchInput(); });
            desktop.runFor(std::chrono::milliseconds(200));
            return resident() - inherited;
        };
        measured.push_back(clickAndSettle());
        for (int rewrite = 1; rewrite <= rewrites; ++rewrite) {
            const void* before = listRead();
            replaceFile(path, bytes[rewrite % 2]);
            for (int wait = 0; wait < 120000 && listRead() == before; ++wait) {
                desktop.runFor(std::chrono::milliseconds(1));
            }
            measured.push_back(clickAndSettle());
        }
        measured.push_back(static_cast<double>(mallinfo2().uordblks));
    }
    const auto size = static_cast<ssize_t>(measured.size() * sizeof(double));
    const bool isWritten = ::write(results[1], measured.data(), static_cast<std::size_t>(size)) == size;
    ::_exit(isWritten ? 0 : 1);
}

// Across ten rewrites: no growth from one to the next, beside the size after the launch.
void BM_ResidentAcrossRewrites(benchmark::State& state) {
    LiveResidents live;
    for (auto _ : state) live = liveAgentResidents(state.range(0), 10);
    if (live.resident.empty()) {
        state.SkipWithError("the measuring process failed");
        return;
    }
    const double first = live.resident.front();
    const double last = live.resident.back();
    state.counters["resident_after_first_mb"] = first / 1e6;
    state.counters["resident_after_10_mb"] = last / 1e6;
    state.counters["resident_highest_mb"] = *std::max_element(live.resident.begin(), live.resident.end()) / 1e6;
    state.counters["after_10_over_first"] = last / first;
}
BENCHMARK(BM_ResidentAcrossRewrites)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond);

// Per record, beside its floor, the bytes the binary file holds per record: the highest of
// the size after the launch and after one rewrite.
void BM_AgentResidentPerRecord(benchmark::State& state) {
    const std::int64_t records = state.range(0);
    LiveResidents live;
    for (auto _ : state) live = liveAgentResidents(records, 1);
    if (live.resident.size() != 2) {
        state.SkipWithError("the measuring process failed");
        return;
    }
    const double highest = std::max(live.resident[0], live.resident[1]);
    const auto fileBytes = static_cast<double>(suiteBytes(records).size());
    const auto perRecord = static_cast<double>(records);
    state.counters["resident_mb"] = live.resident[0] / 1e6;
    state.counters["resident_after_rewrite_mb"] = live.resident[1] / 1e6;
    state.counters["resident_per_record"] = highest / perRecord;
    state.counters["file_bytes_per_record"] = fileBytes / perRecord;
    state.counters["over_the_file"] = highest / fileBytes;
    state.counters["heap_in_use_per_record"] = live.heapInUse / perRecord;
}
BENCHMARK(BM_AgentResidentPerRecord)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK(BM_HeldPerRecord)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeldPerRecordFloor)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValueTreePerRecord)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

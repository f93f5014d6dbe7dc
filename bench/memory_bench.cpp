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
#include <thread>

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

// Resident size in real time across rewrites of the list by another process, as the live
// agent has it: the watching thread reads each new file and publishes it, the agent's index is
// made there, and the old snapshot is freed once nobody reads it. After the first read and
// after each of ten rewrites (each published, a click's read made, the old snapshot freed).
void BM_ResidentAcrossRewrites(benchmark::State& state) {
    const std::int64_t records = state.range(0);
    const std::string bytes[2] = {suiteBytes(records), suiteBytes(records + 1)};
    double first = 0;
    double last = 0;
    double highest = 0;
    for (auto _ : state) {
        // In a process of its own, which starts with nothing of the runs before it: what an
        // earlier run freed would be reused, and the process's resident size would hide it.
        int results[2];
        if (::pipe(results) != 0) {
            state.SkipWithError("no pipe");
            return;
        }
        const pid_t child = ::fork();
        if (child < 0) {
            state.SkipWithError("no fork");
            return;
        }
        if (child > 0) {
            ::close(results[1]);
            double figures[3] = {0, 0, 0};
            const ssize_t got = ::read(results[0], figures, sizeof figures);
            ::close(results[0]);
            int status = 0;
            ::waitpid(child, &status, 0);
            if (got != static_cast<ssize_t>(sizeof figures) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                state.SkipWithError("the measuring process failed");
                return;
            }
            first = figures[0];
            last = figures[1];
            highest = figures[2];
            continue;
        }
        ::close(results[0]);
        sim::DesktopOptions options;
        options.clock = sim::ClockKind::realClock;
        sim::Desktop desktop(options);
        const fs::path path = desktop.userDefaults().suitePath(QXSharedSettings::suiteName);
        fs::create_directories(path.parent_path());
        replaceFile(path, bytes[0]);
        const double before = resident();
        std::shared_ptr<const platform::Array> seen;
        // On the main queue, as the agent reads: the derivations at launch, then a click's read.
        auto onMain = [&](auto work) {
            desktop.postToMain(work);
            desktop.runDue();
        };
        onMain([] { QXInputMonitor::deriveLocationIndexes(); });
        auto readList = [&] {
            std::shared_ptr<const platform::Array> list;
            onMain([&] { list = QXSharedSettings::open()->arrayForKey(kListKey); });
            return list;
        };
        seen = readList();
        // The old snapshot is freed on the watching thread a moment after the last reader let go.
        auto settle = [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return resident() - before;
        };
        const void* firstList = seen.get();
        seen.reset();
        first = settle();
        highest = first;
        const void* previous = firstList;
        for (int rewrite = 1; rewrite <= 10; ++rewrite) {
            replaceFile(path, bytes[rewrite % 2]);
            // Published when the list read is another one.
            for (int wait = 0; wait < 60000; ++wait) {
                seen = readList();
                if (seen && seen.get() != previous) break;
                seen.reset();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            previous = seen.get();
            seen.reset();
            last = settle();
            highest = std::max(highest, last);
        }
        const double figures[3] = {first, last, highest};
        const bool isWritten = ::write(results[1], figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
        ::_exit(isWritten ? 0 : 1);
    }
    state.counters["resident_after_first_mb"] = first / 1e6;
    state.counters["resident_after_10_mb"] = last / 1e6;
    state.counters["resident_highest_mb"] = highest / 1e6;
    state.counters["after_10_over_first"] = last / first;
}
BENCHMARK(BM_ResidentAcrossRewrites)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond);

// The whole agent's resident size in real time, as the live process has it, per record of the
// list, beside its floor, the bytes the binary file holds per record: the agent launched on a
// desktop where the companion runs and the list holds N records, its settings read, a click
// checked in an application with records (the index in use), then the companion's rewrite of
// the file taken and another click. Measured in a process of its own, from nothing.
void BM_AgentResidentPerRecord(benchmark::State& state) {
    const std::int64_t records = state.range(0);
    const std::string bytes[2] = {suiteBytes(records), suiteBytes(records + 1)};
    // After the launch read and a click, after a rewrite, the highest, and the heap in use then.
    double figures[4] = {0, 0, 0, 0};
    for (auto _ : state) {
        int results[2];
        if (::pipe(results) != 0) {
            state.SkipWithError("no pipe");
            return;
        }
        const pid_t child = ::fork();
        if (child < 0) {
            state.SkipWithError("no fork");
            return;
        }
        if (child > 0) {
            ::close(results[1]);
            const ssize_t got = ::read(results[0], figures, sizeof figures);
            ::close(results[0]);
            int status = 0;
            ::waitpid(child, &status, 0);
            if (got != static_cast<ssize_t>(sizeof figures) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                state.SkipWithError("the measuring process failed");
                return;
            }
            continue;
        }
        ::close(results[0]);
        // What this process inherited from the benchmark program (the files' bytes among it) is
        // no part of the agent.
        malloc_trim(0);
        const double inherited = resident();
        double measured[4] = {0, 0, 0, 0};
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
                return resident();
            };
            measured[0] = clickAndSettle();
            const void* first = listRead();
            replaceFile(path, bytes[1]);
            for (int wait = 0; wait < 120000 && listRead() == first; ++wait) {
                desktop.runFor(std::chrono::milliseconds(1));
            }
            measured[1] = clickAndSettle();
            measured[2] = std::max(measured[0], measured[1]);
            measured[3] = static_cast<double>(mallinfo2().uordblks);
        }
        for (int i = 0; i < 3; ++i) measured[i] -= inherited;
        const bool isWritten = ::write(results[1], measured, sizeof measured) == static_cast<ssize_t>(sizeof measured);
        ::_exit(isWritten ? 0 : 1);
    }
    const double perRecord = static_cast<double>(records);
    state.counters["resident_mb"] = figures[0] / 1e6;
    state.counters["resident_after_rewrite_mb"] = figures[1] / 1e6;
    state.counters["resident_per_record"] = figures[2] / perRecord;
    state.counters["file_bytes_per_record"] = static_cast<double>(bytes[0].size()) / perRecord;
    state.counters["over_the_file"] = figures[2] / static_cast<double>(bytes[0].size());
    state.counters["heap_in_use_per_record"] = figures[3] / perRecord;
}
BENCHMARK(BM_AgentResidentPerRecord)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK(BM_HeldPerRecord)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeldPerRecordFloor)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValueTreePerRecord)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

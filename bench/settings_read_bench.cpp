// Settings reads as the agent makes them on every key press and click: the location list from
// an unchanged file (the published snapshot), and the first read after another process
// replaced it, in virtual time (the read takes the event and reloads) and in real time (a
// thread reloads; the read does not wait for it).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/UserDefaults.h"
#include "Sim/Desktop.h"
#include "Sim/SimUserDefaults.h"
#include "Store/PreferencesFile.h"
#include "bench/CompanionLists.h"

namespace {

namespace fs = std::filesystem;
using bench_support::replaceFile;
using platform::Dictionary;
using platform::Value;

constexpr std::string_view kSuite = "Q7XJ2M9PLR.group.cn.tarnwick";
constexpr std::string_view kListKey = "arrOfLocationInfoPro";

// Made once per size: libplist 2.2's binary writer takes time quadratic in the number of
// objects (about half a minute for 100 000 records), and the harness runs each case repeatedly.
const std::string& suiteBytes(std::int64_t records) {
    static std::map<std::int64_t, std::string> made;
    auto it = made.find(records);
    if (it == made.end()) {
        Value suite(Dictionary{{std::string(kListKey), Value(bench_support::companionLocationList(records))},
                               {"SwitchTimes", Value(41)}});
        it = made.emplace(records, store::serializePropertyList(suite, store::FileFormat::binary)).first;
    }
    return it->second;
}

void objectForKeyUnchangedFile(benchmark::State& state, sim::ClockKind clock) {
    sim::DesktopOptions options;
    options.clock = clock;
    sim::Desktop desktop(options);
    const fs::path path = desktop.userDefaults().suitePath(kSuite);
    fs::create_directories(path.parent_path());
    replaceFile(path, suiteBytes(state.range(0)));
    auto suite = desktop.userDefaults().openSuite(kSuite);
    if (!suite || !suite->arrayForKey(kListKey)) {
        state.SkipWithError("the suite does not read");
        return;
    }
    for (auto _ : state) {
        auto list = suite->objectForKey(kListKey);
        benchmark::DoNotOptimize(list);
    }
    state.counters["records"] = static_cast<double>(state.range(0));
}

// Virtual time: the read takes pending events first (one non-blocking read of the watch).
void BM_ObjectForKeyUnchangedFile(benchmark::State& state) {
    objectForKeyUnchangedFile(state, sim::ClockKind::virtualClock);
}
// Real time: a thread takes the events; the read is one atomic load.
void BM_ObjectForKeyUnchangedFileRealTime(benchmark::State& state) {
    objectForKeyUnchangedFile(state, sim::ClockKind::realClock);
}

void BM_ObjectForKeyAfterExternalChange(benchmark::State& state) {
    sim::Desktop desktop;
    const fs::path path = desktop.userDefaults().suitePath(kSuite);
    fs::create_directories(path.parent_path());
    // The same bytes each time: a replaced file is a new inode, and the read that follows costs
    // the same whatever changed in it.
    const std::string& bytes = suiteBytes(state.range(0));
    replaceFile(path, bytes);
    auto suite = desktop.userDefaults().openSuite(kSuite);
    if (!suite || !suite->arrayForKey(kListKey)) {
        state.SkipWithError("the suite does not read");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        replaceFile(path, bytes);
        state.ResumeTiming();
        auto list = suite->objectForKey(kListKey);
        benchmark::DoNotOptimize(list);
    }
    state.counters["records"] = static_cast<double>(state.range(0));
    state.counters["fileBytes"] = static_cast<double>(bytes.size());
}

// The same in real time, where a thread watches the folder: the read right after the change
// (one atomic load; it gives the old snapshot or the new one), and apart from it how long the
// watching thread takes from the change to the new snapshot being published.
void BM_ObjectForKeyAfterExternalChangeRealTime(benchmark::State& state) {
    sim::DesktopOptions options;
    options.clock = sim::ClockKind::realClock;
    sim::Desktop desktop(options);
    const fs::path path = desktop.userDefaults().suitePath(kSuite);
    fs::create_directories(path.parent_path());
    const std::string& bytes = suiteBytes(state.range(0));
    replaceFile(path, bytes);
    auto suite = desktop.userDefaults().openSuite(kSuite);
    if (!suite || !suite->arrayForKey(kListKey)) {
        state.SkipWithError("the suite does not read");
        return;
    }
    double publishSeconds = 0;
    // Released while the clock is stopped: dropping the last hold on the old list frees it.
    std::shared_ptr<const platform::Array> before;
    std::optional<Value> list;
    for (auto _ : state) {
        state.PauseTiming();
        list.reset();
        before = suite->arrayForKey(kListKey);
        replaceFile(path, bytes);
        const auto changed = std::chrono::steady_clock::now();
        state.ResumeTiming();
        list = suite->objectForKey(kListKey);
        benchmark::DoNotOptimize(list);
        state.PauseTiming();
        while (suite->arrayForKey(kListKey) == before) std::this_thread::yield();
        publishSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - changed).count();
        before.reset();
        list.reset();
        state.ResumeTiming();
    }
    state.counters["reloadMs"] = benchmark::Counter(publishSeconds * 1000 / static_cast<double>(state.iterations()));
}

// Beside the first read after a change, in the same run: reading the file's bytes alone (the
// floor), and parsing them both ways, directly into values and through libplist's tree.
void BM_FileBytesOnly(benchmark::State& state) {
    sim::Desktop desktop;
    const fs::path path = desktop.userDefaults().suitePath(kSuite);
    fs::create_directories(path.parent_path());
    replaceFile(path, suiteBytes(state.range(0)));
    for (auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["records"] = static_cast<double>(state.range(0));
}

void BM_ParseDirect(benchmark::State& state) {
    const std::string& bytes = suiteBytes(state.range(0));
    for (auto _ : state) {
        auto parsed = store::parsePropertyListExactly(bytes);
        benchmark::DoNotOptimize(parsed);
    }
    state.counters["records"] = static_cast<double>(state.range(0));
}

void BM_ParseThroughLibplist(benchmark::State& state) {
    const std::string& bytes = suiteBytes(state.range(0));
    for (auto _ : state) {
        auto parsed = store::parsePropertyListThroughLibplist(bytes);
        benchmark::DoNotOptimize(parsed);
    }
    state.counters["records"] = static_cast<double>(state.range(0));
}

// A dictionary of keys in reverse order, as a hostile settings file could hold them, in binary:
// six-character ASCII keys, four-byte integer values, four-byte references and offsets.
std::string reverseOrderedBinary(std::int64_t keys) {
    const auto put = [](std::string& out, std::uint64_t value, unsigned bytes) {
        for (unsigned i = bytes; i-- > 0;) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    const auto count = static_cast<std::uint64_t>(keys);
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets{out.size()};
    out.push_back(static_cast<char>(0xDF));
    out.push_back(static_cast<char>(0x13));
    put(out, count, 8);
    for (std::uint64_t i = 0; i < 2 * count; ++i) put(out, 1 + i, 4);
    for (std::uint64_t i = 0; i < count; ++i) {
        offsets.push_back(out.size());
        const std::string digits = std::to_string(count - 1 - i);
        out.push_back(static_cast<char>(0x56));
        out += 'k' + std::string(5 - digits.size(), '0') + digits;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        offsets.push_back(out.size());
        out.push_back(static_cast<char>(0x12));
        put(out, count - 1 - i, 4);
    }
    const std::uint64_t table = out.size();
    for (std::uint64_t offset : offsets) put(out, offset, 4);
    out.append(6, '\0');
    out.push_back(4);
    out.push_back(4);
    put(out, offsets.size(), 8);
    put(out, 0, 8);
    put(out, table, 8);
    return out;
}

void BM_ParseKeysInReverseOrder(benchmark::State& state) {
    const std::string bytes = reverseOrderedBinary(state.range(0));
    for (auto _ : state) {
        auto parsed = store::parsePropertyListExactly(bytes);
        if (!parsed.value || parsed.value->asDictionary()->size() != static_cast<std::size_t>(state.range(0))) {
            state.SkipWithError("the dictionary does not read");
            return;
        }
        benchmark::DoNotOptimize(parsed);
    }
    state.counters["keys"] = static_cast<double>(state.range(0));
}

BENCHMARK(BM_FileBytesOnly)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseDirect)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseThroughLibplist)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseKeysInReverseOrder)->Arg(100000)->Unit(benchmark::kMillisecond);

// 10, 100, 1 000, 10 000 and 100 000 records.
BENCHMARK(BM_ObjectForKeyUnchangedFile)->RangeMultiplier(10)->Range(10, 100000);
BENCHMARK(BM_ObjectForKeyUnchangedFileRealTime)->Arg(10)->Arg(100000);
BENCHMARK(BM_ObjectForKeyAfterExternalChange)->RangeMultiplier(10)->Range(10, 10000)->Unit(benchmark::kMicrosecond);
// Each read parses the whole file (about a second): a few iterations say enough.
BENCHMARK(BM_ObjectForKeyAfterExternalChange)->Arg(100000)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObjectForKeyAfterExternalChangeRealTime)
    ->Arg(1000)
    ->Arg(100000)
    ->Iterations(5)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// Location capture as an Fn-click in set-up mode runs it: the current location described and
// appended to the list in use through the agent's guarded read-modify-write (lock, read and
// parse the file as it is now, append, write a new file, sync, rename), then the companion told.
// Every capture starts from the same list, so the list does not grow through the run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>

#include "Platform/Value.h"
#include "Sim/Desktop.h"
#include "Sim/SimAccessibility.h"
#include "Sim/SimUserDefaults.h"
#include "Sim/SimWorkspace.h"
#include "Store/PreferencesFile.h"
#include "VanekeyAgent/QXSharedSettings.h"
#include "VanekeyAgent/QXUIFocusManager.h"
#include "bench/CompanionLists.h"

namespace {

namespace fs = std::filesystem;
using bench_support::replaceFile;
using platform::Dictionary;
using platform::Value;

constexpr std::string_view kListKey = "arrOfLocationInfoPro";
constexpr std::string_view kPosted = "AddLocationInfoByVanekeyAgent";

// Made once per case: libplist 2.2's binary writer takes time quadratic in the number of
// objects, and the harness runs each case repeatedly.
const std::string& suiteBytes(store::FileFormat format, std::int64_t records) {
    static std::map<std::tuple<store::FileFormat, std::int64_t>, std::string> made;
    auto it = made.find({format, records});
    if (it == made.end()) {
        Value suite(Dictionary{{std::string(kListKey), Value(bench_support::companionLocationList(records))},
                               {"SwitchTimes", Value(41)}});
        it = made.emplace(std::tuple{format, records}, store::serializePropertyList(suite, format)).first;
    }
    return it->second;
}

std::size_t storedRecords(const fs::path& path) {
    store::PreferencesFile reader(path);
    const platform::Array* list = platform::arrayFor(*reader.read().values, kListKey);
    return list ? list->size() : 0;
}

// The direct edition of the companion running, TextEdit frontmost with a focused text field.
struct CaptureDesktop {
    sim::Desktop desktop;
    fs::path path = desktop.userDefaults().suitePath(QXSharedSettings::suiteName);

    CaptureDesktop() {
        desktop.workspace().launch(sim::AppSpec{"cn.tarnwick.VanekeyPlus", "Vanekey", {}, false});
        const auto textEdit = desktop.workspace().launch(sim::AppSpec{"com.apple.TextEdit", "TextEdit", {}, true});
        desktop.accessibility().setTrusted(true);
        sim::ElementSpec element;
        element.attributes.emplace("AXRole", platform::AttributeValue{std::string("AXTextArea")});
        element.attributes.emplace("AXRoleDescription", platform::AttributeValue{std::string("text entry area")});
        element.attributes.emplace("AXIdentifier", platform::AttributeValue{std::string("First Text View")});
        desktop.accessibility().setFocusedElement(textEdit, desktop.accessibility().makeElement(element));
        fs::create_directories(path.parent_path());
    }
};

void saveCurrentLocation(benchmark::State& state, store::FileFormat format) {
    const std::int64_t records = state.range(0);
    const std::string& bytes = suiteBytes(format, records);
    CaptureDesktop world;

    for (auto _ : state) {
        state.PauseTiming();
        replaceFile(world.path, bytes);
        world.desktop.effects().clear();
        state.ResumeTiming();
        QXUIFocusManager::saveCurrentLocation();
        // The write and the notification run on their queues.
        world.desktop.runDue();
    }
    // Checked after the loop rather than with a capture before it: at 100 000 records in the
    // binary format one capture takes about a minute.
    if (storedRecords(world.path) != static_cast<std::size_t>(records) + 1 ||
        world.desktop.effects().count(sim::EffectKind::notificationPosted, kPosted) != 1) {
        state.SkipWithError("the capture does not append and post");
        return;
    }
    state.counters["records"] = static_cast<double>(records);
    state.counters["fileBytes"] = static_cast<double>(bytes.size());
}

// A new file written, synced and renamed over the old one, as the store replaces a file.
void writeSynced(const fs::path& path, const std::string& bytes) {
    fs::path temporary = path;
    temporary += ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put <= 0) break;
        done += static_cast<std::size_t>(put);
    }
    ::fsync(fd);
    ::close(fd);
    ::rename(temporary.c_str(), path.c_str());
}

// The floor of a capture, in the same run: parse the same file and write it back as a new file
// (write, sync, rename), with nothing of the agent, the lock or the record around it.
void parseAndWrite(benchmark::State& state, store::FileFormat format) {
    const std::int64_t records = state.range(0);
    const std::string& bytes = suiteBytes(format, records);
    const fs::path folder = fs::temp_directory_path() / "vanekey-capture-floor";
    fs::create_directories(folder);
    const fs::path path = folder / "suite.plist";
    for (auto _ : state) {
        auto parsed = store::parsePropertyListExactly(bytes);
        std::string out = store::serializePropertyList(*parsed.value, parsed.format);
        writeSynced(path, out);
        benchmark::DoNotOptimize(out);
    }
    fs::remove_all(folder);
    state.counters["records"] = static_cast<double>(records);
}

void BM_ParseAndWriteFloorBinary(benchmark::State& state) { parseAndWrite(state, store::FileFormat::binary); }
void BM_ParseAndWriteFloorXml(benchmark::State& state) { parseAndWrite(state, store::FileFormat::xml); }
BENCHMARK(BM_ParseAndWriteFloorBinary)->RangeMultiplier(10)->Range(10, 10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndWriteFloorBinary)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndWriteFloorXml)->RangeMultiplier(10)->Range(10, 10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndWriteFloorXml)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SaveCurrentLocationBinary(benchmark::State& state) { saveCurrentLocation(state, store::FileFormat::binary); }
void BM_SaveCurrentLocationXml(benchmark::State& state) { saveCurrentLocation(state, store::FileFormat::xml); }

BENCHMARK(BM_SaveCurrentLocationBinary)->RangeMultiplier(10)->Range(10, 10000)->Unit(benchmark::kMillisecond);
// Each capture parses and writes the whole file: seconds at this size. One capture per run
// says enough.
BENCHMARK(BM_SaveCurrentLocationBinary)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveCurrentLocationXml)->RangeMultiplier(10)->Range(10, 10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveCurrentLocationXml)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Captures one after another, with no other process writing between them: the file is the
// one the agent wrote last, so its tree in hand is reused and only the write remains.
void BM_SaveCurrentLocationAfterOwnCapture(benchmark::State& state) {
    const std::int64_t records = state.range(0);
    CaptureDesktop world;
    replaceFile(world.path, suiteBytes(store::FileFormat::binary, records));
    QXUIFocusManager::saveCurrentLocation();
    world.desktop.runDue();
    std::int64_t captures = 1;
    for (auto _ : state) {
        QXUIFocusManager::saveCurrentLocation();
        world.desktop.runDue();
        ++captures;
        if (captures % 1024 == 0) {
            state.PauseTiming();
            world.desktop.effects().clear();
            state.ResumeTiming();
        }
    }
    if (storedRecords(world.path) != static_cast<std::size_t>(records + captures)) {
        state.SkipWithError("a capture was lost");
        return;
    }
    state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_SaveCurrentLocationAfterOwnCapture)->RangeMultiplier(10)->Range(10, 10000)->Unit(benchmark::kMillisecond);

}  // namespace

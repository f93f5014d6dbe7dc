// The click check as every left click runs it, each figure beside its floor:
// - the whole check against a list of N records, in an application without records and in one
//   with ten (the match the last of them), beside the reads no check can skip (the list from
//   an unchanged suite and the frontmost application);
// - matching the k records of the frontmost application through the index, beside a raw scan
//   of the same k records (byte comparisons of the same entries);
// - the walk of a whole list that `matchLocation` makes without the index, and the index's
//   build, once per revision of the list.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "Platform/Value.h"
#include "Platform/Workspace.h"
#include "Sim/Desktop.h"
#include "Sim/SimAccessibility.h"
#include "Sim/SimInputSources.h"
#include "Sim/SimUserDefaults.h"
#include "Sim/SimWorkspace.h"
#include "Store/PreferencesFile.h"
#include "VanekeyAgent/LocationInfo.h"
#include "VanekeyAgent/QXInputMonitor.h"
#include "VanekeyAgent/QXLocationIndex.h"
#include "VanekeyAgent/QXSharedSettings.h"

namespace {

namespace fs = std::filesystem;
using platform::Array;
using platform::Dictionary;
using platform::Value;

constexpr std::string_view kListKey = "arrOfLocationInfoPro";
constexpr const char* kABC = "com.apple.keylayout.ABC";
constexpr std::int64_t kApplications = 50;
constexpr std::int64_t kLongList = 100000;
constexpr const char* kFrontmost = "com.apple.TextEdit";
constexpr const char* kWithoutRecords = "com.apple.Notes";

// One form of the frontmost application: its records share role, description and the rest and
// differ in identifier and title, so a record that does not match costs the most a record can
// (every entry read, failing only at the last attribute). The other records are of fifty
// other applications.
LocationInfo field(bool isFrontmosts, std::int64_t index, bool isAscii = true) {
    const std::string n = std::to_string(index);
    LocationInfo info;
    info.axIdentifier = "IDENTIFIER_" + n;
    info.axHelp = "";
    info.axRole = "AXTextField";
    info.axRoleDescription = isAscii ? "text field" : "文本栏";
    info.axSubrole = "";
    info.axTitle = (isAscii ? "Title " : "标题 ") + n;
    info.axPlaceholderValue = isAscii ? "Type here" : "在此输入";
    info.axDescription = isFrontmosts ? (isAscii ? "form field" : "表单字段") : "field " + n;
    info.bundleIdentifier = isFrontmosts ? kFrontmost : "com.example.app" + std::to_string(index % kApplications);
    info.name = "App";
    return info;
}

// `records` in all, `frontmosts` of them the frontmost application's, spread evenly.
Array locationList(std::int64_t records, std::int64_t frontmosts, bool isAscii = true) {
    Array list;
    list.reserve(static_cast<std::size_t>(records));
    const std::int64_t step = frontmosts > 0 ? records / frontmosts : records + 1;
    std::int64_t placed = 0;
    for (std::int64_t i = 0; i < records; ++i) {
        const bool isFrontmosts = placed < frontmosts && (i + 1) % step == 0;
        if (isFrontmosts) ++placed;
        Dictionary record = field(isFrontmosts, isFrontmosts ? placed - 1 : i, isAscii).toRecord();
        record.insert_or_assign("InputID", kABC);
        list.emplace_back(std::move(record));
    }
    return list;
}

// The focused element of the frontmost application's last record, recognised through its
// identifier alone.
LocationInfo lastRecordsElement(std::int64_t frontmosts, bool isAscii = true) {
    LocationInfo current = field(true, frontmosts - 1, isAscii);
    current.axTitle = isAscii ? "edited" : "已编辑";
    return current;
}

void setPerRecord(benchmark::State& state, std::int64_t records) {
    state.counters["records"] = static_cast<double>(records);
    state.counters["ns_per_record"] = benchmark::Counter(
        static_cast<double>(records), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// --- the k records of the frontmost application, among 100 000 ---

void matchThroughTheIndex(benchmark::State& state, bool isAscii) {
    // Texts other than ASCII are compared through the platform's normalisation.
    sim::Desktop desktop;
    const std::int64_t frontmosts = state.range(0);
    const auto list = std::make_shared<const Array>(locationList(kLongList, frontmosts, isAscii));
    const LocationInfo current = lastRecordsElement(frontmosts, isAscii);
    const auto index = QXLocationIndex::of(list);
    if (index->recordsOf(kFrontmost).size() != static_cast<std::size_t>(frontmosts) ||
        QXInputMonitor::matchLocation(*list, index->recordsOf(kFrontmost), current) != kABC) {
        state.SkipWithError("the index does not find the last record");
        return;
    }
    for (auto _ : state) {
        const auto found = QXLocationIndex::of(list);
        auto inputSourceID = QXInputMonitor::matchLocation(*list, found->recordsOf(current.bundleIdentifier), current);
        benchmark::DoNotOptimize(inputSourceID);
    }
    setPerRecord(state, frontmosts);
}

// The floor: the same k records, found beforehand, each entry the matcher reads looked up and
// compared as bytes.
void rawScan(benchmark::State& state, bool isAscii) {
    const std::int64_t frontmosts = state.range(0);
    const Array list = locationList(kLongList, frontmosts, isAscii);
    const LocationInfo current = lastRecordsElement(frontmosts, isAscii);
    std::vector<const Dictionary*> records;
    for (const Value& element : list) {
        const Dictionary* record = element.asDictionary();
        if (platform::stringFor(*record, LocationInfo::bundleIdentifierKey) == kFrontmost) records.push_back(record);
    }
    const std::array<std::pair<std::string_view, const std::string*>, 8> compared{{
        {LocationInfo::identifierKey, &current.axIdentifier},
        {LocationInfo::helpKey, &current.axHelp},
        {LocationInfo::descriptionKey, &current.axDescription},
        {LocationInfo::placeholderValueKey, &current.axPlaceholderValue},
        {LocationInfo::roleKey, &current.axRole},
        {LocationInfo::roleDescriptionKey, &current.axRoleDescription},
        {LocationInfo::subroleKey, &current.axSubrole},
        {LocationInfo::titleKey, &current.axTitle},
    }};
    for (auto _ : state) {
        std::size_t equal = 0;
        for (const Dictionary* record : records) {
            for (const auto& [key, value] : compared) equal += platform::stringFor(*record, key) == *value;
        }
        benchmark::DoNotOptimize(equal);
    }
    setPerRecord(state, frontmosts);
}

void BM_MatchIndexed(benchmark::State& state) { matchThroughTheIndex(state, true); }
void BM_MatchIndexedFloor(benchmark::State& state) { rawScan(state, true); }
void BM_MatchIndexedNonAscii(benchmark::State& state) { matchThroughTheIndex(state, false); }
void BM_MatchIndexedNonAsciiFloor(benchmark::State& state) { rawScan(state, false); }

// --- without the index ---

// The walk of a whole list of N records, all the frontmost application's, the match the last.
void BM_MatchLocationWholeList(benchmark::State& state) {
    const std::int64_t records = state.range(0);
    const Array list = locationList(records, records);
    const LocationInfo current = lastRecordsElement(records);
    if (QXInputMonitor::matchLocation(list, current) != kABC) {
        state.SkipWithError("the last record does not match");
        return;
    }
    for (auto _ : state) {
        auto inputSourceID = QXInputMonitor::matchLocation(list, current);
        benchmark::DoNotOptimize(inputSourceID);
    }
    setPerRecord(state, records);
}

// Once per revision of the list, at the first click after it changed.
void BM_IndexBuild(benchmark::State& state) {
    const std::int64_t records = state.range(0);
    const auto list = std::make_shared<const Array>(locationList(records, 10));
    for (auto _ : state) {
        QXLocationIndex index(list);
        benchmark::DoNotOptimize(index);
    }
    setPerRecord(state, records);
}

// --- the whole check on a simulated desktop ---

// Made once per case. XML: libplist 2.2's binary writer takes time quadratic in the number of
// objects.
const std::string& suiteBytes(std::int64_t records, std::int64_t frontmosts) {
    static std::map<std::tuple<std::int64_t, std::int64_t>, std::string> made;
    auto it = made.find({records, frontmosts});
    if (it == made.end()) {
        Value suite(Dictionary{{std::string(kListKey), Value(locationList(records, frontmosts))}});
        it = made.emplace(std::tuple{records, frontmosts}, store::serializePropertyList(suite, store::FileFormat::xml))
                 .first;
    }
    return it->second;
}

sim::ElementSpec elementOf(const LocationInfo& info) {
    sim::ElementSpec spec;
    auto set = [&](std::string_view attribute, const std::string& value) {
        spec.attributes.emplace(std::string(attribute), platform::AttributeValue{value});
    };
    set(LocationInfo::identifierKey, info.axIdentifier);
    set(LocationInfo::roleKey, info.axRole);
    set(LocationInfo::roleDescriptionKey, info.axRoleDescription);
    set(LocationInfo::titleKey, info.axTitle);
    set(LocationInfo::placeholderValueKey, info.axPlaceholderValue);
    set(LocationInfo::descriptionKey, info.axDescription);
    return spec;
}

// The companion runs; the frontmost application is TextEdit (ten records, the last of them
// matching) or Notes (none); the suite holds N records.
sim::DesktopOptions optionsWith(sim::ClockKind clock) {
    sim::DesktopOptions options;
    options.clock = clock;
    return options;
}

struct ClickDesktop {
    sim::Desktop desktop;

    ClickDesktop(std::int64_t records, bool isFrontmostRecorded, sim::ClockKind clock = sim::ClockKind::virtualClock)
        : desktop(optionsWith(clock)) {
        constexpr std::int64_t kFrontmosts = 10;
        const LocationInfo focused = lastRecordsElement(kFrontmosts);
        desktop.workspace().launch(sim::AppSpec{"cn.tarnwick.VanekeyPlus", "Vanekey", {}, false});
        const auto frontmost = desktop.workspace().launch(
            sim::AppSpec{isFrontmostRecorded ? kFrontmost : kWithoutRecords, "App", {}, true});
        desktop.accessibility().setTrusted(true);
        desktop.accessibility().setFocusedElement(frontmost, desktop.accessibility().makeElement(elementOf(focused)));
        desktop.inputSources().install({kABC, "ABC"});
        desktop.inputSources().install({"com.apple.inputmethod.SCIM.ITABC", "Pinyin - Simplified"});
        const fs::path path = desktop.userDefaults().suitePath(QXSharedSettings::suiteName);
        fs::create_directories(path.parent_path());
        const std::string& bytes = suiteBytes(records, kFrontmosts);
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        // The agent has the store derive the lists' indexes and what keys read, and reads its
        // settings at launch, beside the main thread.
        desktop.postToMain([] {
            QXInputMonitor::deriveLocationIndexes();
            QXSharedSettings::deriveKeySettings({});
            QXSharedSettings::loadInBackground();
        });
        while (!isLoaded()) desktop.runFor(std::chrono::milliseconds(1));
    }
    bool isLoaded() {
        bool loaded = false;
        desktop.postToMain([&loaded] { loaded = QXSharedSettings::isLoaded(); });
        desktop.runDue();
        return loaded;
    }

    // Runs `body` for each iteration inside one main-queue task, as the check runs on the main queue.
    template <typename Body>
    void run(benchmark::State& state, Body body) {
        desktop.postToMain([&] {
            std::int64_t sinceClear = 0;
            for (auto _ : state) {
                body();
                // Each selection is recorded as an effect; the record is emptied now and then,
                // outside the timing, so that it does not grow for the whole run.
                if (++sinceClear == 4096) {
                    state.PauseTiming();
                    desktop.effects().clear();
                    sinceClear = 0;
                    state.ResumeTiming();
                }
            }
        });
        desktop.runDue();
        state.counters["records"] = static_cast<double>(state.range(0));
    }
};

void checkAndSwitchInput(benchmark::State& state, bool isFrontmostRecorded) {
    ClickDesktop world(state.range(0), isFrontmostRecorded);
    bool selects = false;
    world.desktop.postToMain([&] {
        QXInputMonitor::checkAndSwitchInput();
        selects = world.desktop.effects().count(sim::EffectKind::inputSourceSelected, kABC) == 1;
    });
    world.desktop.runDue();
    if (selects != isFrontmostRecorded) {
        state.SkipWithError(isFrontmostRecorded ? "the check does not select" : "the check selects");
        return;
    }
    world.run(state, [] { QXInputMonitor::checkAndSwitchInput(); });
}

void BM_ClickCheckWithoutRecords(benchmark::State& state) { checkAndSwitchInput(state, false); }
void BM_ClickCheckTenRecords(benchmark::State& state) { checkAndSwitchInput(state, true); }

// The floor of a click check: the reads no check can skip, the list from the suite as it stands
// and the frontmost application.
void BM_ClickCheckFloor(benchmark::State& state) {
    ClickDesktop world(state.range(0), false);
    // The first read parses the file, as the check's own first click does outside its timing.
    world.desktop.postToMain([] { benchmark::DoNotOptimize(QXSharedSettings::open()->arrayForKey(kListKey)); });
    world.desktop.runDue();
    world.run(state, [] {
        auto settings = QXSharedSettings::open();
        auto list = settings->arrayForKey(kListKey);
        auto frontmost = platform::workspace().frontmostApplication();
        benchmark::DoNotOptimize(list);
        benchmark::DoNotOptimize(frontmost);
    });
}

// The floor of a click in an application without records: the one lookup the index makes, a
// hash lookup that misses among the keys of the fifty applications with records and TextEdit.
void BM_IndexMissFloor(benchmark::State& state) {
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, std::vector<std::uint32_t>, TextHash, std::equal_to<>> positions;
    for (std::int64_t i = 0; i < kApplications; ++i) positions["com.example.app" + std::to_string(i)].push_back(0);
    positions[kFrontmost].push_back(0);
    const std::string missing = kWithoutRecords;
    for (auto _ : state) {
        auto found = positions.find(std::string_view(missing));
        benchmark::DoNotOptimize(found);
    }
    state.counters["records"] = static_cast<double>(state.range(0));
}

// The first click after the companion replaced the list, in real time, once the new snapshot
// is published: with the index made where the snapshot was (as the agent has it from launch),
// and without (built at the click, as before).
void firstClickAfterAChange(benchmark::State& state, bool derived) {
    ClickDesktop world(state.range(0), true, sim::ClockKind::realClock);
    const fs::path path = world.desktop.userDefaults().suitePath(QXSharedSettings::suiteName);
    const std::string& bytes = suiteBytes(state.range(0), 10);
    bool selects = true;
    world.desktop.postToMain([&] {
        if (derived) QXInputMonitor::deriveLocationIndexes();
        auto settings = QXSharedSettings::open();
        for (auto _ : state) {
            state.PauseTiming();
            auto before = settings->arrayForKey(kListKey);
            {
                const fs::path temporary = path.string() + ".other";
                std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
                out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
                out.close();
                fs::rename(temporary, path);
            }
            while (settings->arrayForKey(kListKey) == before) std::this_thread::yield();
            before.reset();
            world.desktop.effects().clear();
            state.ResumeTiming();
            QXInputMonitor::checkAndSwitchInput();
            state.PauseTiming();
            selects = selects && world.desktop.effects().count(sim::EffectKind::inputSourceSelected, kABC) == 1;
            state.ResumeTiming();
        }
    });
    world.desktop.runDue();
    if (!selects) state.SkipWithError("the check does not select");
    state.counters["records"] = static_cast<double>(state.range(0));
}
void BM_FirstClickAfterAChangeIndexMadeOnPublish(benchmark::State& state) { firstClickAfterAChange(state, true); }
void BM_FirstClickAfterAChangeIndexMadeAtTheClick(benchmark::State& state) { firstClickAfterAChange(state, false); }
BENCHMARK(BM_FirstClickAfterAChangeIndexMadeOnPublish)->Arg(kLongList)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstClickAfterAChangeIndexMadeAtTheClick)->Arg(kLongList)->Iterations(5)->Unit(benchmark::kMillisecond);

// 10, 100, 1 000, 10 000, 100 000 and, for the whole check, 1 000 000 (seconds to set up: the
// file is written and read once per case).
BENCHMARK(BM_ClickCheckWithoutRecords)->RangeMultiplier(10)->Range(10, 10 * kLongList);
BENCHMARK(BM_ClickCheckTenRecords)->RangeMultiplier(10)->Range(10, 10 * kLongList);
BENCHMARK(BM_ClickCheckFloor)->RangeMultiplier(10)->Range(10, 10 * kLongList);
// Flat in the list size; given per size beside the check.
BENCHMARK(BM_IndexMissFloor)->RangeMultiplier(10)->Range(10, 10 * kLongList);
BENCHMARK(BM_MatchIndexed)->RangeMultiplier(10)->Range(10, kLongList);
BENCHMARK(BM_MatchIndexedFloor)->RangeMultiplier(10)->Range(10, kLongList);
BENCHMARK(BM_MatchIndexedNonAscii)->RangeMultiplier(10)->Range(10, kLongList);
BENCHMARK(BM_MatchIndexedNonAsciiFloor)->RangeMultiplier(10)->Range(10, kLongList);
BENCHMARK(BM_MatchLocationWholeList)->RangeMultiplier(10)->Range(10, kLongList);
BENCHMARK(BM_IndexBuild)->RangeMultiplier(10)->Range(10, kLongList);

}  // namespace

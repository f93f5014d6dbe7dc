// The click check as every left click runs it: matching a location list whose match is its
// last record, the whole check on a simulated desktop, and the read of an unchanged list.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>

#include "Platform/Value.h"
#include "Sim/Desktop.h"
#include "Sim/PreferencesFile.h"
#include "Sim/SimAccessibility.h"
#include "Sim/SimInputSources.h"
#include "Sim/SimUserDefaults.h"
#include "Sim/SimWorkspace.h"
#include "VanekeyAgent/LocationInfo.h"
#include "VanekeyAgent/QXInputMonitor.h"
#include "VanekeyAgent/QXSharedSettings.h"

namespace {

namespace fs = std::filesystem;
using platform::Array;
using platform::Dictionary;
using platform::Value;

constexpr std::string_view kListKey = "arrOfLocationInfoPro";
constexpr const char* kABC = "com.apple.keylayout.ABC";

// Two shapes of list. One form of one application: every record shares the role, description
// and the rest, and differs in identifier and title, so a record that does not match costs the
// most a record can (every entry read, failing only at the last attribute). Fifty
// applications, each record a distinct field: most records fail at the bundle identifier, and
// those of the frontmost application at the first attribute.
enum class Shape { oneForm, fiftyApplications };
constexpr std::int64_t kApplications = 50;

LocationInfo field(Shape shape, std::int64_t index, bool isAscii = true) {
    const std::string n = std::to_string(index);
    const bool isOneForm = shape == Shape::oneForm;
    LocationInfo info;
    info.axIdentifier = "IDENTIFIER_" + n;
    info.axHelp = "";
    info.axRole = "AXTextField";
    info.axRoleDescription = isAscii ? "text field" : "文本栏";
    info.axSubrole = "";
    info.axTitle = (isAscii ? "Title " : "标题 ") + n;
    info.axPlaceholderValue = isAscii ? "Type here" : "在此输入";
    info.axDescription = isOneForm ? (isAscii ? "form field" : "表单字段") : "field " + n;
    info.bundleIdentifier =
        isOneForm ? "com.apple.TextEdit" : "com.example.app" + std::to_string(index % kApplications);
    info.name = "App";
    return info;
}

Array locationList(Shape shape, std::int64_t records, bool isAscii = true) {
    Array list;
    list.reserve(static_cast<std::size_t>(records));
    for (std::int64_t i = 0; i < records; ++i) {
        Dictionary record = field(shape, i, isAscii).toRecord();
        record.emplace("InputID", kABC);
        list.emplace_back(std::move(record));
    }
    return list;
}

// The focused element of the last record, recognised through its identifier alone.
LocationInfo lastRecordsElement(Shape shape, std::int64_t records, bool isAscii = true) {
    LocationInfo current = field(shape, records - 1, isAscii);
    current.axTitle = isAscii ? "edited" : "已编辑";
    return current;
}

// A match of the last record costs one walk of the whole list: time per record, in seconds.
void setPerRecord(benchmark::State& state, std::int64_t records) {
    state.counters["records"] = static_cast<double>(records);
    state.counters["ns_per_record"] = benchmark::Counter(
        static_cast<double>(records), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void matchLastRecord(benchmark::State& state, Shape shape, bool isAscii) {
    const std::int64_t records = state.range(0);
    const Array list = locationList(shape, records, isAscii);
    const LocationInfo current = lastRecordsElement(shape, records, isAscii);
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

void BM_MatchLocationOneForm(benchmark::State& state) { matchLastRecord(state, Shape::oneForm, true); }
void BM_MatchLocationOneFormNonAscii(benchmark::State& state) { matchLastRecord(state, Shape::oneForm, false); }
void BM_MatchLocationFiftyApplications(benchmark::State& state) {
    matchLastRecord(state, Shape::fiftyApplications, true);
}

// Made once per case. XML: libplist 2.2's binary writer takes time quadratic in the number of
// objects.
const std::string& suiteBytes(Shape shape, std::int64_t records, bool isAscii) {
    static std::map<std::tuple<Shape, std::int64_t, bool>, std::string> made;
    auto it = made.find({shape, records, isAscii});
    if (it == made.end()) {
        Value suite(Dictionary{{std::string(kListKey), Value(locationList(shape, records, isAscii))}});
        it = made.emplace(std::tuple{shape, records, isAscii}, sim::serializePropertyList(suite, sim::FileFormat::xml))
                 .first;
    }
    return it->second;
}

void writeSuiteFile(sim::Desktop& desktop, Shape shape, std::int64_t records, bool isAscii = true) {
    const fs::path path = desktop.userDefaults().suitePath(QXSharedSettings::suiteName);
    fs::create_directories(path.parent_path());
    const std::string& bytes = suiteBytes(shape, records, isAscii);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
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

void checkAndSwitchInput(benchmark::State& state, Shape shape, bool isAscii) {
    const std::int64_t records = state.range(0);
    const LocationInfo focused = lastRecordsElement(shape, records, isAscii);
    sim::Desktop desktop;
    desktop.workspace().launch(sim::AppSpec{"cn.tarnwick.VanekeyPlus", "Vanekey", {}, false});
    const auto frontmost = desktop.workspace().launch(sim::AppSpec{focused.bundleIdentifier, "App", {}, true});
    desktop.accessibility().setTrusted(true);
    desktop.accessibility().setFocusedElement(frontmost, desktop.accessibility().makeElement(elementOf(focused)));
    desktop.inputSources().install({kABC, "ABC"});
    desktop.inputSources().install({"com.apple.inputmethod.SCIM.ITABC", "Pinyin - Simplified"});
    writeSuiteFile(desktop, shape, records, isAscii);

    // The check selects on the main queue, so the whole loop runs inside one main-queue task.
    desktop.postToMain([&] {
        QXInputMonitor::checkAndSwitchInput();
        if (desktop.effects().count(sim::EffectKind::inputSourceSelected, kABC) != 1) {
            state.SkipWithError("the check does not select");
            return;
        }
        std::int64_t sinceClear = 0;
        for (auto _ : state) {
            QXInputMonitor::checkAndSwitchInput();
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
    setPerRecord(state, records);
}

void BM_CheckAndSwitchInputOneForm(benchmark::State& state) { checkAndSwitchInput(state, Shape::oneForm, true); }
void BM_CheckAndSwitchInputOneFormNonAscii(benchmark::State& state) {
    checkAndSwitchInput(state, Shape::oneForm, false);
}
void BM_CheckAndSwitchInputFiftyApplications(benchmark::State& state) {
    checkAndSwitchInput(state, Shape::fiftyApplications, true);
}

// What the check reads on every click: the suite opened afresh and the list from an unchanged
// file, which is one stat and a shared tree whatever the list's size.
void BM_ReadUnchangedList(benchmark::State& state) {
    const std::int64_t records = state.range(0);
    sim::Desktop desktop;
    writeSuiteFile(desktop, Shape::oneForm, records);
    if (auto settings = QXSharedSettings::open(); !settings || !settings->arrayForKey(kListKey)) {
        state.SkipWithError("the suite does not read");
        return;
    }
    for (auto _ : state) {
        auto settings = QXSharedSettings::open();
        auto list = settings->arrayForKey(kListKey);
        benchmark::DoNotOptimize(list);
    }
    state.counters["records"] = static_cast<double>(records);
}

// 10, 100, 1 000, 10 000 and 100 000 records.
BENCHMARK(BM_MatchLocationOneForm)->RangeMultiplier(10)->Range(10, 100000);
BENCHMARK(BM_MatchLocationOneFormNonAscii)->RangeMultiplier(10)->Range(10, 100000);
BENCHMARK(BM_MatchLocationFiftyApplications)->RangeMultiplier(10)->Range(10, 100000);
BENCHMARK(BM_CheckAndSwitchInputOneForm)->RangeMultiplier(10)->Range(10, 100000);
BENCHMARK(BM_CheckAndSwitchInputOneFormNonAscii)->RangeMultiplier(10)->Range(10, 100000);
BENCHMARK(BM_CheckAndSwitchInputFiftyApplications)->RangeMultiplier(10)->Range(10, 100000);
BENCHMARK(BM_ReadUnchangedList)->RangeMultiplier(10)->Range(10, 100000);

}  // namespace

// The simulated preferences under two real processes writing one settings file at once: the
// agent captures locations and counts switches on the simulated desktop while a second process
// assigns input sources, flips settings and appends records. The simulator's store locks the
// file across processes, so nothing either side wrote may be lost, and the file must stay
// whole. That is more than the platform promises (per key, the last writer wins; there is no
// compare-and-swap between processes), so this tests the simulator's store, not a property the
// agent may rely on.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Sim/SimAccessibility.h"
#include "Sim/SimEvents.h"
#include "Sim/SimInputSources.h"
#include "Sim/SimNotifications.h"
#include "Sim/SimWorkspace.h"
#include "Store/PreferencesFile.h"
#include "VanekeyAgent/LocationInfo.h"
#include "VanekeyAgent/QXSharedSettings.h"
#include "support/AgentHarness.h"
#include "support/CompanionRecords.h"
#include "support/TestFiles.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using platform::Array;
using platform::Dictionary;
using platform::Value;
using testing_support::AgentHarness;

constexpr const char* kABC = "com.apple.keylayout.ABC";
constexpr const char* kPinyin = "com.apple.inputmethod.SCIM.ITABC";
constexpr std::string_view kListKey = "arrOfLocationInfoPro";
constexpr std::string_view kCapturePrefix = "capture-";
constexpr std::string_view kCompanionPrefix = "companion-";

// Each side's work, in rounds: a side starts round r only once the other has written its part
// of round r - 1, so neither can finish before the other begins.
constexpr int kRounds = 10;
// Every write parses and rewrites the whole file, so the list is kept short and most of the
// work is the writes that do not grow it.
constexpr int kAgentCaptures = 40;    // Fn-clicks in set-up mode, each appending a record
constexpr int kAgentSwitches = 1960;  // clicks into the recorded location, each counting a switch
constexpr int kCompanionOperations = 2000;
constexpr int kCompanionAppends = 10;
static_assert((kAgentCaptures + kAgentSwitches) % kRounds == 0 && kAgentCaptures % kRounds == 0 &&
              ((kAgentCaptures + kAgentSwitches) / kRounds) % (kAgentCaptures / kRounds) == 0);
// Past this the test gives up rather than hang; a normal run takes a few seconds, and several
// times as long with the address sanitizer.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kWallDeadline = std::chrono::seconds(180);
#else
constexpr auto kWallDeadline = std::chrono::seconds(60);
#endif
// Longer than the agent's check waits after a click, so that it runs before the next one.
constexpr platform::Duration kBetweenClicks = platform::seconds(0.15);

const fs::path kCompanionWriter = fs::path(VANEKEY_TEST_PROGRAM_DIR) / "companion_writer";

LocationInfo textEditElement(std::string_view identifier) {
    LocationInfo info;
    info.axIdentifier = identifier;
    info.axRole = "AXTextArea";
    info.axTitle = identifier;
    info.bundleIdentifier = "com.apple.TextEdit";
    info.name = "TextEdit";
    return info;
}

using testing_support::companionRecord;

platform::ElementRef makeElement(sim::SimAccessibility& accessibility, const LocationInfo& info) {
    return accessibility.makeElement(sim::ElementSpec{{
        {"AXIdentifier", platform::AttributeValue{info.axIdentifier}},
        {"AXRole", platform::AttributeValue{info.axRole}},
        {"AXTitle", platform::AttributeValue{info.axTitle}},
    }});
}

// The second process; killed if the test ends before it does.
class Companion {
public:
    bool start(const std::vector<std::string>& arguments) {
        std::vector<std::string> all{kCompanionWriter.string()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        argv.reserve(all.size() + 1);
        for (auto& argument : all) argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) == 0) return true;
        pid_ = -1;
        return false;
    }
    // Absent while it runs; then its exit status, or -1 when a signal ended it.
    std::optional<int> poll() {
        if (pid_ <= 0) return status_;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }
    ~Companion() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// What the companion's log says the file must hold of its writes: the last word wins.
struct CompanionWrites {
    std::vector<std::string> appended;
    std::map<std::size_t, std::string> inputIDs;  // by 1-based position
    std::map<std::string, bool> forceEnglishSymbols;
    std::optional<bool> browserAddress;
    int operations = 0;
};

CompanionWrites readLog(const fs::path& path) {
    CompanionWrites writes;
    std::istringstream lines(testing_support::readBytes(path));
    std::string word;
    while (lines >> word) {
        ++writes.operations;
        if (word == "append") {
            lines >> word;
            writes.appended.push_back(word);
        } else if (word == "assign") {
            std::size_t position = 0;
            lines >> position >> word;
            writes.inputIDs[position] = word;
        } else if (word == "force-english") {
            std::string application;
            lines >> application >> word;
            writes.forceEnglishSymbols[application] = word == "on";
        } else if (word == "browser-address") {
            lines >> word;
            writes.browserAddress = word == "on";
        } else {
            ADD_FAILURE() << "unknown line in the companion's log: " << word;
            break;
        }
    }
    return writes;
}

// The appends the log holds so far; a line still being written does not count.
std::size_t appendsLogged(const fs::path& path) {
    const std::string text = testing_support::readBytes(path);
    std::size_t count = 0;
    for (std::size_t start = 0, end = 0; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        if (std::string_view(text).substr(start, end - start).starts_with("append ")) ++count;
    }
    return count;
}

std::string identifierOf(const Value& record) {
    const Dictionary* entries = record.asDictionary();
    auto identifier = entries ? platform::stringFor(*entries, "AXIdentifier") : std::nullopt;
    return identifier ? std::string(*identifier) : "(" + platform::describe(record) + ")";
}

std::vector<std::string> numbered(std::string_view prefix, int count) {
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) names.push_back(std::string(prefix) + std::to_string(i));
    return names;
}

// The simulated home, in memory where the machine offers it: the two processes still share a
// real file, lock and rename, but thousands of writes do not wait for the disk.
// In memory where there is /dev/shm: the stress writes the file thousands of times.
fs::path scratchBase() {
    std::error_code error;
    return fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
}

sim::DesktopOptions stressDesktopOptions(const fs::path& home) {
    sim::DesktopOptions options = testing_support::agentDesktopOptions();
    options.home = home;
    return options;
}

// The direct edition of the companion runs and is in set-up mode; TextEdit is frontmost; the
// list names TextEdit's target field with Pinyin, so every click there switches.
struct StressDesk {
    testing_support::ScratchFolder home{"vanekey-stress", scratchBase()};
    AgentHarness h{sim::Desktop{stressDesktopOptions(home.path())}};
    fs::path file = store::suiteFilePath(h.desktop.home(), QXSharedSettings::suiteName);
    store::PreferencesFile reader{file};
    platform::ProcessId textEdit = 0;
    platform::ElementRef target;
    // Matches no record: the check that every Fn-click also makes finds nothing to select.
    platform::ElementRef elsewhere;
    Value seed{Dictionary{}};

    StressDesk() {
        auto& sources = h.desktop.inputSources();
        sources.install({kABC, "ABC"});
        sources.install({kPinyin, "Pinyin - Simplified"});
        EXPECT_TRUE(sources.makeCurrent(kABC));
        auto& accessibility = h.desktop.accessibility();
        accessibility.setTrusted(true);
        h.launchCompanion();
        textEdit = h.desktop.workspace().launch(sim::AppSpec{"com.apple.TextEdit", "TextEdit", {}, true});
        target = makeElement(accessibility, textEditElement("target"));
        elsewhere = makeElement(accessibility, textEditElement("elsewhere"));

        Dictionary record = textEditElement("target").toRecord();
        record.insert_or_assign("InputID", Value(kPinyin));
        seed = Value(std::move(record));
        EXPECT_EQ(reader.merge({{std::string(kListKey), Value(Array{seed})}}), store::WriteResult::written);

        h.launchAgent();
        h.desktop.notifications().postFromOtherProcess("StartSetUpSwitchInputByLocation");
        h.desktop.runDue();
    }

    std::optional<std::int64_t> storedSwitchTimes() {
        return platform::integerFor(*reader.read().values, "SwitchTimes");
    }
    std::size_t recordsWithPrefix(std::string_view prefix) {
        auto content = reader.read();
        const Array* list = platform::arrayFor(*content.values, kListKey);
        std::size_t count = 0;
        if (list) {
            for (const Value& record : *list) count += identifierOf(record).starts_with(prefix) ? 1 : 0;
        }
        return count;
    }

    void capture(int index) {
        h.desktop.accessibility().setFocusedElement(
            textEdit, makeElement(h.desktop.accessibility(),
                                  textEditElement(std::string(kCapturePrefix) + std::to_string(index))));
        h.desktop.events().click(true);
        h.desktop.runDue();
        h.desktop.accessibility().setFocusedElement(textEdit, elsewhere);
        h.desktop.runFor(kBetweenClicks);
    }
    void clickTarget() {
        h.desktop.accessibility().setFocusedElement(textEdit, target);
        h.desktop.events().click(false);
        h.desktop.runFor(kBetweenClicks);
    }
};

TEST(TwoProcessStress, EverythingBothSidesWroteIsInTheFileAtTheEnd) {
    StressDesk d;
    const auto deadline = std::chrono::steady_clock::now() + kWallDeadline;
    const fs::path log = d.h.desktop.home() / "companion.log";
    Companion companion;
    const std::pair<const char*, std::string> options[] = {
        {"--file", d.file.string()},
        {"--log", log.string()},
        {"--key", std::string(kListKey)},
        {"--peer-prefix", std::string(kCapturePrefix)},
        {"--own-prefix", std::string(kCompanionPrefix)},
        {"--operations", std::to_string(kCompanionOperations)},
        {"--appends", std::to_string(kCompanionAppends)},
        {"--rounds", std::to_string(kRounds)},
        {"--peer-per-round", std::to_string(kAgentCaptures / kRounds)},
        {"--deadline", std::to_string(kWallDeadline.count())},
    };
    std::vector<std::string> arguments;
    for (const auto& [option, value] : options) arguments.insert(arguments.end(), {option, value});
    ASSERT_TRUE(companion.start(arguments)) << "cannot start " << kCompanionWriter;

    auto pastDeadline = [&] { return std::chrono::steady_clock::now() > deadline; };
    int captures = 0;
    int switches = 0;
    std::size_t companionsSeen = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::size_t companionsBefore = static_cast<std::size_t>(kCompanionAppends / kRounds) * round;
        for (;;) {
            const std::size_t companions = d.recordsWithPrefix(kCompanionPrefix);
            // Records are only ever appended: fewer than before means some were lost.
            ASSERT_GE(companions, companionsSeen) << "the companion's records in the file went down";
            companionsSeen = companions;
            if (companions >= companionsBefore) break;
            // The log line follows the write, so a record logged but not in the file is lost.
            const std::size_t logged = appendsLogged(log);
            ASSERT_LE(logged, d.recordsWithPrefix(kCompanionPrefix))
                << "the companion appended " << logged << " records, the file holds fewer";
            ASSERT_FALSE(pastDeadline()) << "the companion had not written its part of round " << round - 1 << " after "
                                         << kWallDeadline.count() << " s";
            if (auto status = companion.poll()) {
                ASSERT_NE(*status, 0) << "the companion finished, yet only " << d.recordsWithPrefix(kCompanionPrefix)
                                      << " of its first " << companionsBefore << " records are in the file";
                FAIL() << "the companion failed with status " << *status << " (its message is on standard error)";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        constexpr int kStepsPerRound = (kAgentCaptures + kAgentSwitches) / kRounds;
        constexpr int kCaptureEvery = kStepsPerRound / (kAgentCaptures / kRounds);
        for (int step = 0; step < kStepsPerRound; ++step) {
            ASSERT_FALSE(pastDeadline()) << "the agent's side ran past " << kWallDeadline.count() << " s, in round "
                                         << round;
            if (step % kCaptureEvery == 0) {
                d.capture(captures++);
            } else {
                d.clickTarget();
                ++switches;
            }
        }
        ASSERT_EQ(d.recordsWithPrefix(kCapturePrefix), static_cast<std::size_t>(captures)) << "after round " << round;
        // The count reaches the file while the companion writes, whatever it wrote meanwhile.
        // Within a second, unless the companion holds the lock: a write parked on it waits in
        // real time, which the virtual seconds do not measure, and one that gives up is tried
        // again. The last round's is left for termination to write out.
        if (round + 1 < kRounds) {
            d.h.desktop.runFor(platform::seconds(1));
            while (d.storedSwitchTimes() != switches && !pastDeadline()) d.h.desktop.runFor(platform::seconds(1));
            ASSERT_EQ(d.storedSwitchTimes(), switches) << "after round " << round;
        }
    }
    for (;;) {
        ASSERT_FALSE(pastDeadline()) << "the companion did not finish within " << kWallDeadline.count() << " s";
        if (auto status = companion.poll()) {
            ASSERT_EQ(*status, 0) << "the companion failed (its message is on standard error)";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The companion's quit request: termination writes out what the agent still holds.
    d.h.desktop.notifications().postFromOtherProcess("TerminateVanekeyAgent", "cn.tarnwick.VanekeyAgent");
    d.h.desktop.runDue();
    ASSERT_TRUE(d.h.desktop.hasAgentTerminated());

    const CompanionWrites writes = readLog(log);
    ASSERT_EQ(writes.operations, kCompanionOperations);
    auto parsed = store::parsePropertyList(testing_support::readBytes(d.file));
    ASSERT_TRUE(parsed && parsed->asDictionary()) << "the settings file does not parse";
    const Dictionary& content = *parsed->asDictionary();

    const Array* list = platform::arrayFor(content, kListKey);
    ASSERT_NE(list, nullptr);
    ASSERT_FALSE(list->empty());
    std::vector<std::string> agentOrder;
    std::vector<std::string> companionOrder;
    std::vector<std::string> strangers;
    // Each side's records, in the order of the list, and whether the two sides' records mix.
    int sideChanges = 0;
    char lastSide = ' ';
    for (std::size_t i = 1; i < list->size(); ++i) {
        std::string identifier = identifierOf((*list)[i]);
        char side = '?';
        if (identifier.starts_with(kCapturePrefix)) {
            side = 'a';
            agentOrder.push_back(identifier);
        } else if (identifier.starts_with(kCompanionPrefix)) {
            side = 'c';
            companionOrder.push_back(identifier);
        } else {
            strangers.push_back(identifier);
        }
        if (lastSide != ' ' && side != lastSide) ++sideChanges;
        lastSide = side;
    }
    EXPECT_EQ(identifierOf(list->front()), "target");
    EXPECT_EQ(agentOrder, numbered(kCapturePrefix, kAgentCaptures));
    EXPECT_EQ(companionOrder, numbered(kCompanionPrefix, kCompanionAppends));
    EXPECT_EQ(writes.appended, numbered(kCompanionPrefix, kCompanionAppends));
    EXPECT_TRUE(strangers.empty()) << strangers.size() << " records neither side wrote, the first "
                                   << strangers.front();
    EXPECT_GE(sideChanges, 2) << "the two sides did not overlap";

    // Every record as its writer made it, with the input source the companion last gave it.
    for (std::size_t i = 0; i < list->size(); ++i) {
        const std::string identifier = identifierOf((*list)[i]);
        const Dictionary* record = (*list)[i].asDictionary();
        ASSERT_NE(record, nullptr) << "position " << i + 1;
        auto assigned = writes.inputIDs.find(i + 1);
        // A record the companion never gave one keeps what it had: the seed its Pinyin.
        std::optional<std::string> expectedInput;
        if (assigned != writes.inputIDs.end()) {
            expectedInput = assigned->second;
        } else if (i == 0) {
            expectedInput = kPinyin;
        }
        auto input = platform::stringFor(*record, "InputID");
        EXPECT_EQ(input ? std::optional<std::string>(*input) : std::nullopt, expectedInput)
            << "position " << i + 1 << ", " << identifier;
        Dictionary expected = identifier.starts_with(kCompanionPrefix) ? *companionRecord(identifier).asDictionary()
                                                                       : textEditElement(identifier).toRecord();
        if (input) expected.insert_or_assign("InputID", Value(*input));
        EXPECT_EQ(Value(*record), Value(expected)) << "position " << i + 1;
    }

    Dictionary expectedPerApplication;
    for (const auto& [application, enabled] : writes.forceEnglishSymbols) {
        expectedPerApplication.emplace(application, Value(Dictionary{{"ForceEnglishSymbols", Value(enabled)}}));
    }
    const Dictionary* perApplication = platform::dictionaryFor(content, "vaneKey");
    ASSERT_NE(perApplication, nullptr);
    EXPECT_EQ(Value(*perApplication), Value(expectedPerApplication));
    ASSERT_TRUE(writes.browserAddress.has_value());
    EXPECT_EQ(platform::booleanFor(content, "enableForceEnglishBrowserAddress"), writes.browserAddress);

    EXPECT_EQ(switches, kAgentSwitches);
    EXPECT_EQ(d.h.desktop.effects().count(sim::EffectKind::inputSourceSelected), static_cast<std::size_t>(switches));
    EXPECT_EQ(platform::integerFor(content, "SwitchTimes"), switches);
    EXPECT_EQ(d.h.desktop.effects().count(sim::EffectKind::notificationPosted, "AddLocationInfoByVanekeyAgent"),
              static_cast<std::size_t>(captures));
    // Nothing else: no key either side did not write.
    EXPECT_EQ(content.size(), 4u) << platform::describe(Value(content));
}

}  // namespace

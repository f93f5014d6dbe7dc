// The companion app at work on the shared settings, from a process of its own, for the tests
// that run it against the agent: it assigns input sources to recorded locations, flips the
// per-application and browser settings and appends records of its own, all through the
// companion's guarded writes. It goes in rounds and starts a round only once the agent has
// captured its share of the one before, so that the two really overlap. After each round it
// checks that the file still holds what it last wrote, and every write goes to a log, one line
// each, for the test to check the file against at the end.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Companion/CompanionSettings.h"
#include "Store/PreferencesFile.h"
#include "support/CompanionRecords.h"

namespace {

using platform::Array;
using platform::Dictionary;
using platform::Value;

constexpr const char* kInputSources[] = {"com.apple.keylayout.ABC", "com.apple.inputmethod.SCIM.ITABC"};
constexpr const char* kApplications[] = {"com.apple.TextEdit", "com.apple.Notes", "com.apple.Safari"};

using testing_support::companionRecord;

struct ListCounts {
    std::size_t records = 0;
    std::size_t withPrefix = 0;  // records whose identifier has the prefix
};

ListCounts countRecords(store::PreferencesFile& file, std::string_view key, std::string_view prefix) {
    auto content = file.read();
    const Array* list = platform::arrayFor(*content.values, key);
    if (!list) return {};
    ListCounts counts{list->size(), 0};
    for (const Value& element : *list) {
        const Dictionary* record = element.asDictionary();
        auto identifier = record ? platform::stringFor(*record, "AXIdentifier") : std::nullopt;
        if (identifier && identifier->starts_with(prefix)) ++counts.withPrefix;
    }
    return counts;
}

// What this program last wrote, which the file must hold as long as nobody else writes those
// keys: the agent never does.
struct Written {
    std::map<std::size_t, std::string> inputIDs;  // by 1-based position
    std::map<std::string, bool> forceEnglishSymbols;
    std::optional<bool> browserAddress;
    std::vector<std::string> records;  // identifiers, in the order appended

    // The first difference from the file as it is now, or nothing.
    std::optional<std::string> differenceFrom(store::PreferencesFile& file, std::string_view key,
                                              std::string_view ownPrefix) const {
        auto content = file.read();
        if (!content.readable) return "the file does not parse";
        const Array* list = platform::arrayFor(*content.values, key);
        const std::size_t size = list ? list->size() : 0;
        for (const auto& [position, inputID] : inputIDs) {
            const Dictionary* record = position <= size ? (*list)[position - 1].asDictionary() : nullptr;
            auto stored = record ? platform::stringFor(*record, "InputID") : std::nullopt;
            if (stored != inputID) {
                return "record " + std::to_string(position) + " has input " + std::string(stored.value_or("none")) +
                       ", last given " + inputID;
            }
        }
        std::vector<std::string> own;
        for (std::size_t i = 0; i < size; ++i) {
            const Dictionary* record = (*list)[i].asDictionary();
            auto identifier = record ? platform::stringFor(*record, "AXIdentifier") : std::nullopt;
            if (identifier && identifier->starts_with(ownPrefix)) own.emplace_back(*identifier);
        }
        if (own != records) {
            return std::to_string(own.size()) + " of " + std::to_string(records.size()) +
                   " own records, or out of order";
        }
        const Dictionary* perApplication = platform::dictionaryFor(*content.values, "vaneKey");
        for (const auto& [application, enabled] : forceEnglishSymbols) {
            const Dictionary* entry = perApplication ? platform::dictionaryFor(*perApplication, application) : nullptr;
            if (!entry || platform::booleanFor(*entry, "ForceEnglishSymbols") != enabled) {
                return "ForceEnglishSymbols of " + application + " is not as last set";
            }
        }
        if (browserAddress &&
            platform::booleanFor(*content.values, "enableForceEnglishBrowserAddress") != browserAddress) {
            return "enableForceEnglishBrowserAddress is not as last set";
        }
        return std::nullopt;
    }
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Plays the companion app's writes against the agent's, in rounds."};
    std::string file;
    std::string logPath;
    std::string key;
    std::string peerPrefix;
    std::string ownPrefix;
    int operations = 0;
    int appends = 0;
    int rounds = 1;
    std::size_t peerPerRound = 0;
    std::uint32_t seed = 1;
    int deadlineSeconds = 60;
    app.add_option("--file", file, "the property-list file")->required();
    app.add_option("--log", logPath, "where to list every write made")->required();
    app.add_option("--key", key, "the location list")->required();
    app.add_option("--peer-prefix", peerPrefix, "the identifier prefix of the agent's captured records")->required();
    app.add_option("--own-prefix", ownPrefix, "the identifier prefix of this program's records")->required();
    app.add_option("--operations", operations, "writes in all")->required();
    app.add_option("--appends", appends, "how many of them append a record")->required();
    app.add_option("--rounds", rounds)->check(CLI::PositiveNumber);
    app.add_option("--peer-per-round", peerPerRound, "captures the agent makes per round")->required();
    app.add_option("--seed", seed);
    app.add_option("--deadline", deadlineSeconds, "seconds before giving up waiting for the agent");
    CLI11_PARSE(app, argc, argv);

    // Whole rounds, each with the same share of appends.
    if (appends <= 0 || operations % rounds != 0 || appends % rounds != 0 || operations % appends != 0) {
        std::fprintf(stderr, "companion_writer: %d operations with %d appends do not split into %d rounds\n",
                     operations, appends, rounds);
        return 2;
    }
    std::ofstream log(logPath, std::ios::trunc);
    if (!log) {
        std::fprintf(stderr, "companion_writer: cannot write the log %s\n", logPath.c_str());
        return 2;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadlineSeconds);
    companion::CompanionSettings settings(file);
    store::PreferencesFile& preferences = settings.file();
    std::mt19937 random(seed);
    const int perRound = operations / rounds;
    const int appendEvery = operations / appends;
    Written written;

    auto fail = [&](int operation, std::string_view what, companion::CompanionResult result) {
        std::fprintf(stderr, "companion_writer: operation %d (%.*s): %.*s\n", operation, static_cast<int>(what.size()),
                     what.data(), static_cast<int>(companion::describe(result).size()),
                     companion::describe(result).data());
        return 1;
    };

    std::size_t peerSeen = 0;
    // Records there are at least: the list only grows, so positions up to this stay valid
    // without reading the file again before each assignment.
    std::size_t knownRecords = 0;
    for (int round = 0; round < rounds; ++round) {
        for (;;) {
            const ListCounts counts = countRecords(preferences, key, peerPrefix);
            knownRecords = counts.records;
            // Records are only ever appended: fewer than before means some were lost.
            if (counts.withPrefix < peerSeen) {
                std::fprintf(stderr, "companion_writer: the agent's records went from %zu to %zu\n", peerSeen,
                             counts.withPrefix);
                return 4;
            }
            peerSeen = counts.withPrefix;
            if (peerSeen >= peerPerRound * static_cast<std::size_t>(round)) break;
            if (std::chrono::steady_clock::now() > deadline) {
                std::fprintf(stderr, "companion_writer: gave up waiting for the agent's captures of round %d\n",
                             round - 1);
                return 3;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (int step = 0; step < perRound; ++step) {
            const int operation = round * perRound + step;
            // The rest of the writes, the ones that the list does not grow by, take turns.
            const int kind = operation % appendEvery == 0 ? 0 : 1 + operation % 3;
            switch (kind) {
                case 0: {
                    const std::string identifier = ownPrefix + std::to_string(written.records.size());
                    platform::ModifyResult outcome = platform::ModifyResult::failed;
                    preferences.modify(
                        key,
                        [&](const Value* current) -> std::optional<Value> {
                            const Array* list = current ? current->asArray() : nullptr;
                            if (current && !list) return std::nullopt;
                            Array updated = list ? *list : Array{};
                            updated.push_back(companionRecord(identifier));
                            return Value(std::move(updated));
                        },
                        &outcome);
                    if (outcome != platform::ModifyResult::written) {
                        return fail(operation, "append", companion::CompanionResult::failed);
                    }
                    written.records.push_back(identifier);
                    ++knownRecords;
                    // At once: a test waiting for the record can tell a lost one from a late one.
                    log << "append " << identifier << '\n' << std::flush;
                    break;
                }
                case 1: {
                    // Any record known to be there, the agent's captures included; records are
                    // only ever appended, so a position once seen stays the same record.
                    if (knownRecords == 0) return fail(operation, "assign", companion::CompanionResult::noSuchRecord);
                    const std::size_t position = 1 + random() % knownRecords;
                    const char* inputSource = kInputSources[random() % 2];
                    auto result = settings.assignInputID(key, position, inputSource);
                    if (result != companion::CompanionResult::done) return fail(operation, "assign", result);
                    written.inputIDs[position] = inputSource;
                    log << "assign " << position << ' ' << inputSource << '\n';
                    break;
                }
                case 2: {
                    const char* application = kApplications[random() % 3];
                    const bool enabled = random() % 2 == 1;
                    auto result = settings.setForceEnglishSymbols(application, enabled);
                    if (result != companion::CompanionResult::done) return fail(operation, "force-english", result);
                    written.forceEnglishSymbols[application] = enabled;
                    log << "force-english " << application << ' ' << (enabled ? "on" : "off") << '\n';
                    break;
                }
                default: {
                    const bool enabled = random() % 2 == 1;
                    auto result = settings.setBrowserAddressShortcut(enabled);
                    if (result != companion::CompanionResult::done) return fail(operation, "browser-address", result);
                    written.browserAddress = enabled;
                    log << "browser-address " << (enabled ? "on" : "off") << '\n';
                    break;
                }
            }
        }
        // A write lost while the agent wrote shows here, before a later one of ours can hide it.
        if (auto difference = written.differenceFrom(preferences, key, ownPrefix)) {
            std::fprintf(stderr, "companion_writer: after round %d the file lost a write: %s\n", round,
                         difference->c_str());
            return 5;
        }
    }
    log.flush();
    if (!log) {
        std::fprintf(stderr, "companion_writer: the log could not be written\n");
        return 2;
    }
    return 0;
}

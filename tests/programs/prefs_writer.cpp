// Another process writing a preferences file, for the tests that need a second real process:
// distinct keys by merge, records appended to one array by guarded read-modify-write, or a
// large content rewritten without end until the process is killed.
#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <string>

#include "Store/PreferencesFile.h"

namespace {

// Writes wait a bounded time for the other writer's lock; under a steady stream of writes from
// both sides one can lose that race now and then, and is tried again.
constexpr int kAttempts = 50;

// The content of one rewrite: every record carries the generation, so a file that mixes two
// rewrites or stops short cannot pass for a whole one.
platform::Value churnPayload(std::int64_t generation, int records) {
    platform::Array payload;
    payload.reserve(static_cast<std::size_t>(records));
    for (int i = 0; i < records; ++i) {
        payload.emplace_back(platform::Dictionary{{"generation", generation},
                                                  {"index", i},
                                                  {"text", std::string(48, static_cast<char>('a' + generation % 26))}});
    }
    return platform::Value(std::move(payload));
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Writes a preferences file as another process would."};
    app.require_subcommand(1);
    std::string file;
    app.add_option("--file", file, "the property-list file")->required();

    std::string prefix;
    int count = 0;
    auto* keys = app.add_subcommand("keys", "store <prefix><i> = i for each i below the count, one merge each");
    keys->add_option("--prefix", prefix)->required();
    keys->add_option("--count", count)->required();

    std::string key;
    auto* append = app.add_subcommand("append", "append \"<prefix><i>\" to the array under the key, one modify each");
    append->add_option("--key", key)->required();
    append->add_option("--prefix", prefix)->required();
    append->add_option("--count", count)->required();

    std::int64_t generation = 0;
    int records = 0;
    auto* churn = app.add_subcommand("churn",
                                     "rewrite generation and payload, one generation after another, "
                                     "until killed");
    churn->add_option("--from", generation)->required();
    churn->add_option("--records", records)->required();

    CLI11_PARSE(app, argc, argv);

    store::PreferencesFile preferences(file);
    if (*keys) {
        for (int i = 0; i < count; ++i) {
            store::KeyChanges changes;
            changes.emplace(prefix + std::to_string(i), platform::Value(i));
            store::WriteResult result = store::WriteResult::busy;
            // A write that found the lock held past the wait is tried again, as the agent's are.
            for (int attempt = 0; attempt < kAttempts && result == store::WriteResult::busy; ++attempt) {
                result = preferences.merge(changes);
            }
            if (result != store::WriteResult::written) {
                std::fprintf(stderr, "prefs_writer: merge %d failed\n", i);
                return 1;
            }
        }
    } else if (*append) {
        for (int i = 0; i < count; ++i) {
            const std::string record = prefix + std::to_string(i);
            platform::ModifyResult outcome = platform::ModifyResult::failed;
            store::WriteResult result = store::WriteResult::busy;
            for (int attempt = 0; attempt < kAttempts && result == store::WriteResult::busy; ++attempt) {
                result = preferences.modify(
                    key,
                    [&](const platform::Value* current) -> std::optional<platform::Value> {
                        platform::Array list;
                        if (const platform::Array* existing = current ? current->asArray() : nullptr) list = *existing;
                        list.emplace_back(record);
                        return platform::Value(std::move(list));
                    },
                    &outcome);
            }
            if (outcome != platform::ModifyResult::written) {
                std::fprintf(stderr, "prefs_writer: append %d failed\n", i);
                return 1;
            }
        }
    } else if (*churn) {
        for (;; ++generation) {
            store::KeyChanges changes;
            changes.emplace("generation", platform::Value(generation));
            changes.emplace("payload", churnPayload(generation, records));
            if (preferences.merge(changes) != store::WriteResult::written) {
                std::fprintf(stderr, "prefs_writer: generation %lld failed\n", static_cast<long long>(generation));
                return 1;
            }
        }
    }
    return 0;
}

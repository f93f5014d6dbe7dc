// The settings suite the agent shares with its companion app: its name, keys and typed reads,
// and which companion edition runs. Every call is safe from any queue: no state but
// isCompanionRunning's cache, which each thread keeps for itself. The agent calls them on the
// main queue, and isCompanionRunning also from the companion watch's background queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "Companion/Protocol.h"
#include "Platform/UserDefaults.h"

class QXSharedSettings {
public:
    // The names are those of the protocol shared with the companion.
    static constexpr std::string_view suiteName = companion::suiteName;

    static constexpr std::string_view vaneKeyKey = companion::keys::vaneKey;
    static constexpr std::string_view enableForceEnglishBrowserAddressKey =
        companion::keys::enableForceEnglishBrowserAddress;
    static constexpr std::string_view storeLocationListKey = companion::keys::storeLocationList;
    static constexpr std::string_view directLocationListKey = companion::keys::directLocationList;
    static constexpr std::string_view switchTimesKey = companion::keys::switchTimes;
    // The per-application flag under "vaneKey".
    static constexpr std::string_view forceEnglishSymbolsKey = companion::keys::forceEnglishSymbols;

    // Opens the suite afresh; null when it cannot be opened. Nothing is kept between events.
    static platform::UserDefaultsRef open();

    // Whether some running application's bundle identifier begins with one of the prefixes
    // (plain, case-sensitive); applications without one are skipped.
    static bool isAnyRunningApp(std::span<const std::string_view> prefixes);
    // Either companion edition runs.
    static bool isCompanionRunning();
    // The location list in use: the store edition's when it runs, else the direct edition's,
    // else absent.
    static std::optional<std::string_view> locationInfoKey();

    // Typed reads: a missing value or one of another type counts as absent.
    static bool isForceEnglishSymbolsEnabled(platform::UserDefaultsSuite& settings, std::string_view bundleIdentifier);
    static bool isBrowserAddressShortcutEnabled(platform::UserDefaultsSuite& settings);
    static std::shared_ptr<const platform::Array> locationList(platform::UserDefaultsSuite& settings,
                                                               std::string_view key);
    static std::int64_t switchTimes(platform::UserDefaultsSuite& settings);
};

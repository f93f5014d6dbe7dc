// The settings suite the agent shares with its companion app: its name, keys and typed reads,
// whether the first read has been made, and which companion edition runs. Every call is safe
// from any queue but the load's (main queue): no state but isCompanionRunning's cache, which
// each thread keeps for itself, and the load's flag. The agent calls them on the main queue,
// and isCompanionRunning also from the companion watch's background queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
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
    static constexpr std::string_view appInputSourcesKey = companion::keys::agentAppInputSources;
    static constexpr std::string_view switchOnFocusChangeKey = companion::keys::agentSwitchOnFocusChange;

    // Opens the suite afresh; null when it cannot be opened. Nothing is kept between events.
    static platform::UserDefaultsRef open();
    // At launch: has the store read the suite off the main thread. Until it has, isLoaded is
    // false and the agent leaves keys and clicks alone rather than wait for the file (with a
    // million records the first read takes seconds). `loaded` runs on the main queue once it
    // is. Main queue.
    static void loadInBackground(platform::Task loaded = {});
    // Whether the first read of this process has been made (or the suite cannot be opened,
    // when there is nothing to wait for). Main queue.
    static bool isLoaded();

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
    // The application's default input source: its entry under "agentAppInputSources" when that
    // is a dictionary and the entry a non-empty string.
    static std::optional<std::string> appInputSource(platform::UserDefaultsSuite& settings,
                                                     std::string_view bundleIdentifier);
    // "agentSwitchOnFocusChange" is the Boolean true (a number or a text is no Boolean here).
    static bool isSwitchOnFocusChangeEnabled(platform::UserDefaultsSuite& settings);
};

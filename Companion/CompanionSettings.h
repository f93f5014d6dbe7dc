// The companion app's side of the shared settings: what it writes (input sources for recorded
// locations, per-application flags, the browser setting) and how it shows them. Used by the
// scenario language and by the companion stand-in program, from their own process; every
// change is a guarded read-modify-write, so it merges with what the agent writes, and waits for
// another writer's lock for up to store::kPatientLockWait.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Companion/Protocol.h"
#include "Store/PreferencesFile.h"

namespace companion {

enum class CompanionResult {
    done,
    noSuchRecord,    // the list has no record at that position, or it is not a dictionary
    notAList,        // the key holds something else than a list
    notADictionary,  // the key holds something else than a dictionary
    unreadable,      // the settings file cannot be read: nothing was written
    failed           // the file could not be written
};

std::string_view describe(CompanionResult result);

// A console of the simulated desktop writes its process identifier into this file of its home
// while it runs on the session bus, so that the stand-in can say when a post has nobody to hear
// it (the bus itself cannot tell).
inline constexpr std::string_view kConsoleMarkerFile = ".vanekey-console";

class CompanionSettings {
public:
    explicit CompanionSettings(std::filesystem::path suiteFile);

    store::PreferencesFile& file() { return file_; }

    // Sets "InputID" of the record at a 1-based position of the list under the key.
    CompanionResult assignInputID(std::string_view listKey, std::size_t position, std::string_view inputSourceID);
    // Sets "ForceEnglishSymbols" of one application under "vaneKey", keeping its other entries
    // and the other applications.
    CompanionResult setForceEnglishSymbols(std::string_view bundleIdentifier, bool enabled);
    CompanionResult setBrowserAddressShortcut(bool enabled);
    // The agent's own keys. Sets the application's default input source under
    // "agentAppInputSources", or removes it (absent), keeping the other applications; a value
    // there that is not a dictionary is left as it is (notADictionary).
    CompanionResult setAppInputSource(std::string_view bundleIdentifier, std::optional<std::string_view> inputSourceID);
    // "agentSwitchOnFocusChange" as a Boolean.
    CompanionResult setSwitchOnFocusChange(bool enabled);
    // Both as the agent reads them, a line each (entries it ignores are said to be ignored).
    std::string agentSwitchingSummary();

    // The records of a list as a table: position, application, the element's identifying
    // entries and the input source.
    std::string locationTable(std::string_view listKey);
    // How many entries the list under the key holds (0 when there is none), and one record as
    // it is now; absent when there is no record at that 1-based position.
    std::size_t recordCount(std::string_view listKey);
    std::optional<platform::Dictionary> record(std::string_view listKey, std::size_t position);
    // The whole suite as an XML property list, the settings' own format, so that what a tool
    // reads back has every type as stored; absent when the file cannot be read or a value
    // cannot be written out.
    std::optional<std::string> suiteAsPropertyList();

private:
    CompanionResult change(std::string_view key, const platform::ValueChange& change, CompanionResult* refused);

    store::PreferencesFile file_;
};

// A value over several lines, nested containers indented by two spaces.
std::string describeIndented(const platform::Value& value, int indent = 0);
// A location record on one line: its application, its element's identifying entries and its
// input source, each that it has.
std::string describeRecord(const platform::Dictionary& record);
// The companion edition a location list belongs to: "direct" or "store".
std::string_view editionOfList(std::string_view listKey);

}  // namespace companion

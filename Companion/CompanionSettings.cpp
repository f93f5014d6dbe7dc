#include "Companion/CompanionSettings.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <sstream>

namespace companion {

using store::WriteResult;

using platform::Array;
using platform::Dictionary;
using platform::Value;

std::string_view describe(CompanionResult result) {
    switch (result) {
        case CompanionResult::done:
            return "done";
        case CompanionResult::noSuchRecord:
            return "no record at that position";
        case CompanionResult::notAList:
            return "the key does not hold a list";
        case CompanionResult::notADictionary:
            return "the key does not hold a dictionary";
        case CompanionResult::unreadable:
            return "the settings file cannot be read";
        case CompanionResult::failed:
            return "the settings file could not be written";
    }
    return "?";
}

CompanionSettings::CompanionSettings(std::filesystem::path suiteFile) : file_(std::move(suiteFile)) {
    // The companion writes from a process of its own, where nothing else waits meanwhile.
    file_.setLockWaiting(store::LockWaiting{store::kPatientLockWait, {}});
}

// Runs the closure through file_.modify() and folds its two answers, the file's and the change's,
// into one result. The pointer refused must not be null. It is read only after modify() returns,
// so that it holds what the closure wrote there.
CompanionResult CompanionSettings::change(std::string_view key, const platform::ValueChange& change,
                                          CompanionResult* refused) {
    platform::ModifyResult outcome = platform::ModifyResult::failed;
    WriteResult written = file_.modify(key, change, &outcome);
    if (written == WriteResult::unreadable) return CompanionResult::unreadable;
    // Has to come before the next test, which would report an unchanged value as failed. The
    // callers start refused as done, so an unchanged outcome for which the closure gave no reason
    // counts as success.
    if (outcome == platform::ModifyResult::unchanged) return *refused;
    if (written != WriteResult::written || outcome != platform::ModifyResult::written) return CompanionResult::failed;
    return CompanionResult::done;
}

CompanionResult CompanionSettings::assignInputID(std::string_view listKey, std::size_t position,
                                                 std::string_view inputSourceID) {
    CompanionResult refused = CompanionResult::done;
    return change(
        listKey,
        [&](const Value* current) -> std::optional<Value> {
            const Array* list = current ? current->asArray() : nullptr;
            // A value of another type is refused, not replaced, so it stays in the file. Past this
            // test, a null list can only mean that the key is absent.
            if (current && !list) {
                refused = CompanionResult::notAList;
                return std::nullopt;
            }
            // Zero is ruled out before the subtraction, which would wrap round in an unsigned
            // type. With three records, positions 1 to 3 pass and reach indexes 0 to 2. An element
            // that is not a dictionary counts as no record.
            if (!list || position == 0 || position > list->size() || !(*list)[position - 1].asDictionary()) {
                refused = CompanionResult::noSuchRecord;
                return std::nullopt;
            }
            // The current value is const, so the list and the record are copied and the copies
            // changed. Only the input ID entry differs afterwards; the record's other entries and
            // the other records go back as they were.
            Array updated = *list;
            Dictionary record = *updated[position - 1].asDictionary();
            record.insert_or_assign(std::string(keys::inputID), Value(inputSourceID));
            updated[position - 1] = Value(std::move(record));
            return Value(std::move(updated));
        },
        &refused);
}

CompanionResult CompanionSettings::setForceEnglishSymbols(std::string_view bundleIdentifier, bool enabled) {
    CompanionResult refused = CompanionResult::done;
    return change(
        keys::vaneKey,
        [&](const Value* current) -> std::optional<Value> {
            // Anything but a dictionary there is replaced: the companion owns this key.
            Dictionary perApplication;
            if (current && current->asDictionary()) perApplication = *current->asDictionary();
            Dictionary entry;
            // Starts from the application's existing entry, so that its other settings survive the
            // change. Without one, the new entry holds just this flag.
            if (const Dictionary* old = platform::dictionaryFor(perApplication, bundleIdentifier)) entry = *old;
            entry.insert_or_assign(std::string(keys::forceEnglishSymbols), Value(enabled));
            perApplication.insert_or_assign(std::string(bundleIdentifier), Value(std::move(entry)));
            return Value(std::move(perApplication));
        },
        &refused);
}

CompanionResult CompanionSettings::setBrowserAddressShortcut(bool enabled) {
    CompanionResult refused = CompanionResult::done;
    // The old value does not matter here, whatever its type, so this closure never refuses.
    return change(
        keys::enableForceEnglishBrowserAddress, [&](const Value*) -> std::optional<Value> { return Value(enabled); },
        &refused);
}

CompanionResult CompanionSettings::setAppInputSource(std::string_view bundleIdentifier,
                                                     std::optional<std::string_view> inputSourceID) {
    CompanionResult refused = CompanionResult::done;
    return change(
        keys::agentAppInputSources,
        [&](const Value* current) -> std::optional<Value> {
            if (current && !current->asDictionary()) {
                refused = CompanionResult::notADictionary;
                return std::nullopt;
            }
            Dictionary perApplication = current ? *current->asDictionary() : Dictionary();
            if (inputSourceID) {
                perApplication.insert_or_assign(std::string(bundleIdentifier), Value(*inputSourceID));
            } else if (perApplication.erase(std::string(bundleIdentifier)) == 0) {
                // Nothing to remove: nothing is written, and that is done.
                return std::nullopt;
            }
            return Value(std::move(perApplication));
        },
        &refused);
}

CompanionResult CompanionSettings::setSwitchOnFocusChange(bool enabled) {
    CompanionResult refused = CompanionResult::done;
    return change(
        keys::agentSwitchOnFocusChange, [&](const Value*) -> std::optional<Value> { return Value(enabled); }, &refused);
}

std::string CompanionSettings::agentSwitchingSummary() {
    auto content = file_.read();
    if (!content.readable) return "the settings file cannot be read\n";
    std::string out = "application defaults (" + std::string(keys::agentAppInputSources) + "):";
    const Value* defaults = platform::find(*content.values, keys::agentAppInputSources);
    const Dictionary* perApplication = defaults ? defaults->asDictionary() : nullptr;
    if (defaults && !perApplication) {
        out += " not a dictionary, ignored: " + platform::describe(*defaults) + "\n";
    } else if (!perApplication || perApplication->empty()) {
        out += " none\n";
    } else {
        out += "\n";
        for (const auto& [bundleIdentifier, inputSource] : *perApplication) {
            const std::optional<std::string_view> text = inputSource.asString();
            out += "  " + bundleIdentifier + "  " +
                   (text && !text->empty() ? std::string(*text)
                                           : "ignored (not an input source): " + platform::describe(inputSource)) +
                   "\n";
        }
    }
    const Value* follow = platform::find(*content.values, keys::agentSwitchOnFocusChange);
    const std::optional<bool> isOn = follow ? follow->asBoolean() : std::nullopt;
    out += "follow the keyboard focus (" + std::string(keys::agentSwitchOnFocusChange) + "): ";
    if (follow && !isOn) {
        out += "off (not a Boolean, ignored: " + platform::describe(*follow) + ")\n";
    } else {
        out += isOn.value_or(false) ? "on\n" : "off\n";
    }
    return out;
}

namespace {
// Columns on a terminal: wide characters (Chinese, full-width forms) take two, combining marks
// none.
std::size_t displayWidth(std::string_view text) {
    std::size_t width = 0;
    int32_t offset = 0;
    const auto length = static_cast<int32_t>(text.size());
    while (offset < length) {
        UChar32 c = 0;
        // U8_NEXT moves offset past the character it reads, which is what ends the loop.
        // Ill-formed bytes give a negative c and count as one column.
        U8_NEXT(text.data(), offset, length, c);
        if (c < 0) {
            ++width;
            continue;
        }
        // The category test also catches non-spacing marks whose combining class is 0. An "e"
        // followed by U+0301 is thus one column wide, and "A中" is 1 + 2 = 3.
        if (u_getCombiningClass(c) != 0 || u_charType(c) == U_NON_SPACING_MARK) continue;
        auto eastAsian = static_cast<UEastAsianWidth>(u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH));
        width += (eastAsian == U_EA_WIDE || eastAsian == U_EA_FULLWIDTH) ? 2 : 1;
    }
    return width;
}

std::string cell(const Dictionary& record, std::string_view key) {
    const Value* value = platform::find(record, key);
    if (!value) return "-";
    // An empty string appears as a pair of quotes, to tell it from a missing entry, which appears
    // as a dash.
    if (auto text = value->asString()) return text->empty() ? std::string("\"\"") : std::string(*text);
    return platform::describe(*value);
}
}  // namespace

std::string CompanionSettings::locationTable(std::string_view listKey) {
    auto content = file_.read();
    if (!content.readable) return "the settings file cannot be read\n";
    const Array* list = platform::arrayFor(*content.values, listKey);
    if (!list) {
        return platform::find(*content.values, listKey) ? std::string(listKey) + " does not hold a list\n"
                                                        : std::string(listKey) + " holds no records\n";
    }
    // Every entry that decides a match, in the order the match reads them, then the choice.
    const char* columns[] = {"#",
                             "BundleIdentifier",
                             "Name",
                             "AXIdentifier",
                             "AXHelp",
                             "AXRole",
                             "AXSubrole",
                             "AXTitle",
                             "AXDescription",
                             "AXRoleDescription",
                             "AXPlaceholderValue",
                             "InputID"};
    std::vector<std::vector<std::string>> rows;
    rows.emplace_back(std::begin(columns), std::end(columns));
    for (std::size_t i = 0; i < list->size(); ++i) {
        const Dictionary* record = (*list)[i].asDictionary();
        std::vector<std::string> row{std::to_string(i + 1)};
        for (std::size_t c = 1; c < std::size(columns); ++c) {
            row.push_back(record ? cell(*record, columns[c]) : (c == 1 ? platform::describe((*list)[i]) : ""));
        }
        rows.push_back(std::move(row));
    }
    std::vector<std::size_t> widths(std::size(columns), 0);
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], displayWidth(row[c]));
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size()) line += std::string(widths[c] - displayWidth(row[c]) + 2, ' ');
        }
        out += line + '\n';
    }
    return out;
}

// Recurses with two more spaces per level. The opening bracket gets no padding, since the caller
// has already begun that line; indent sets only the inner lines and the closing bracket. It must
// not be negative, as it becomes an unsigned length.
std::string describeIndented(const Value& value, int indent) {
    std::string pad(static_cast<std::size_t>(indent), ' ');
    if (const Dictionary* dictionary = value.asDictionary()) {
        if (dictionary->empty()) return "{}";
        std::string out = "{\n";
        for (const auto& [key, element] : *dictionary) {
            out += pad + "  " + platform::describe(Value(key)) + ": " + describeIndented(element, indent + 2) + "\n";
        }
        return out + pad + "}";
    }
    if (const Array* array = value.asArray()) {
        if (array->empty()) return "[]";
        std::string out = "[\n";
        for (const auto& element : *array) out += pad + "  " + describeIndented(element, indent + 2) + "\n";
        return out + pad + "]";
    }
    return platform::describe(value);
}

std::optional<std::string> CompanionSettings::suiteAsPropertyList() {
    auto content = file_.read();
    if (!content.readable) return std::nullopt;
    std::string xml = store::serializePropertyList(Value(content.values), store::FileFormat::xml);
    if (xml.empty()) return std::nullopt;
    return xml;
}

std::size_t CompanionSettings::recordCount(std::string_view listKey) {
    auto content = file_.read();
    const Array* list = platform::arrayFor(*content.values, listKey);
    // An absent key and a value that is not a list both count as 0.
    return list ? list->size() : 0;
}

std::optional<Dictionary> CompanionSettings::record(std::string_view listKey, std::size_t position) {
    auto content = file_.read();
    const Array* list = platform::arrayFor(*content.values, listKey);
    if (!list || position == 0 || position > list->size()) return std::nullopt;
    const Dictionary* found = (*list)[position - 1].asDictionary();
    if (!found) return std::nullopt;
    // Returned as a copy, because found points into content, which ends with this call.
    return *found;
}

std::string describeRecord(const Dictionary& record) {
    std::string out;
    for (const char* key :
         {"BundleIdentifier", "Name", "AXRole", "AXIdentifier", "AXTitle", "AXDescription", "InputID"}) {
        // Missing keys are left out, where the table shows a dash. Keys outside this list are not
        // shown either, so a record with nothing but those reads "(no entries)".
        if (!platform::find(record, key)) continue;
        if (!out.empty()) out += ", ";
        out += std::string(key) + " " + cell(record, key);
    }
    return out.empty() ? std::string("(no entries)") : out;
}

std::string_view editionOfList(std::string_view listKey) {
    // Any key other than the store list's gives "direct", an unknown one included.
    return listKey == keys::storeLocationList ? "store" : "direct";
}

}  // namespace companion

// What a shared settings file of any content must survive: the agent launches over it, a click
// is checked against it and an Fn-click in set-up mode captures a location into it. A file that
// does not parse must be left byte-identical; one that parses must keep every key it had, and
// its location list in use every record, in order. Used by the fuzz target and by the test
// that replays the inputs it found faults with. Builds its own simulated desktop, so no other
// may exist while it runs.
#pragma once

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "Platform/Value.h"
#include "Sim/Desktop.h"
#include "Sim/PreferencesFile.h"
#include "Sim/SimAccessibility.h"
#include "Sim/SimEvents.h"
#include "Sim/SimInputSources.h"
#include "Sim/SimNotifications.h"
#include "Sim/SimWorkspace.h"
#include "VanekeyAgent/AppDelegate.h"
#include "VanekeyAgent/LocationInfo.h"
#include "VanekeyAgent/QXSharedSettings.h"

namespace fuzzing {

// Equal as stored values go; a NaN real equals a NaN, which operator== cannot say.
inline bool isSameValue(const platform::Value& a, const platform::Value& b) {
    if (a.type() != b.type()) return false;
    if (auto x = a.asReal()) {
        double y = *b.asReal();
        return *x == y || (std::isnan(*x) && std::isnan(y));
    }
    if (const platform::Array* x = a.asArray()) {
        const platform::Array& y = *b.asArray();
        if (x->size() != y.size()) return false;
        for (std::size_t i = 0; i < x->size(); ++i) {
            if (!isSameValue((*x)[i], y[i])) return false;
        }
        return true;
    }
    if (const platform::Dictionary* x = a.asDictionary()) {
        const platform::Dictionary& y = *b.asDictionary();
        if (x->size() != y.size()) return false;
        for (auto i = x->begin(), j = y.begin(); i != x->end(); ++i, ++j) {
            if (i->first != j->first || !isSameValue(i->second, j->second)) return false;
        }
        return true;
    }
    return a == b;
}

inline std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The record the click and the capture aim at: the first one of the list in use that names an
// application, so that a file with records also drives matching and selection.
inline const platform::Dictionary* targetRecord(const platform::Dictionary* values, std::string_view listKey) {
    const platform::Array* list = values ? platform::arrayFor(*values, listKey) : nullptr;
    if (!list) return nullptr;
    for (const platform::Value& element : *list) {
        const platform::Dictionary* record = element.asDictionary();
        if (record && platform::stringFor(*record, LocationInfo::bundleIdentifierKey)) return record;
    }
    return nullptr;
}

// Nothing when every property held; else what broke.
inline std::optional<std::string> checkSettingsFile(std::string_view bytes) {
    sim::Desktop desktop;
    const std::filesystem::path path = sim::suiteFilePath(desktop.home(), QXSharedSettings::suiteName);
    std::filesystem::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    const std::optional<platform::Value> parsed = sim::parsePropertyList(bytes);
    const platform::Dictionary* before = parsed ? parsed->asDictionary() : nullptr;
    // Odd sizes run the store edition, even ones the direct edition: both lists get their turn.
    const bool isStoreEdition = bytes.size() % 2 == 1;
    const std::string_view listKey =
        isStoreEdition ? QXSharedSettings::storeLocationListKey : QXSharedSettings::directLocationListKey;

    auto& sources = desktop.inputSources();
    sources.install({"com.apple.keylayout.ABC", "ABC"});
    sources.install({"com.apple.inputmethod.SCIM.ITABC", "Pinyin - Simplified"});
    sources.makeCurrent("com.apple.keylayout.ABC");
    desktop.accessibility().setTrusted(true);
    desktop.workspace().launch(
        sim::AppSpec{std::string(isStoreEdition ? "com.tarnwick.vanekey" : "cn.tarnwick.VanekeyPlus"),
                     std::string("Vanekey"), std::nullopt, false});

    // The frontmost application and its focused element as the target record describes them.
    std::string application = "com.apple.TextEdit";
    sim::ElementSpec element;
    if (const platform::Dictionary* record = targetRecord(before, listKey)) {
        application = std::string(*platform::stringFor(*record, LocationInfo::bundleIdentifierKey));
        for (const auto& [key, value] : *record) {
            if (key.starts_with("AX") && value.asString()) {
                element.attributes[key] = platform::AttributeValue{std::string(*value.asString())};
            }
        }
    }
    const platform::ProcessId pid =
        desktop.workspace().launch(sim::AppSpec{application, std::string("App"), std::nullopt, true});
    desktop.accessibility().setFocusedElement(pid, desktop.accessibility().makeElement(std::move(element)));

    desktop.launchAgent([] { return std::make_shared<AppDelegate>(); });
    desktop.events().click(false);
    desktop.runFor(platform::seconds(0.2));
    desktop.notifications().postFromOtherProcess("StartSetUpSwitchInputByLocation");
    desktop.runDue();
    desktop.events().click(true);
    // Past the second within which the counted selections are written out.
    desktop.runFor(platform::seconds(2));
    desktop.terminateAgent();

    const std::string afterBytes = fileBytes(path);
    if (!before) {
        if (afterBytes != bytes) return "a settings file that does not parse was changed";
        return std::nullopt;
    }
    const std::optional<platform::Value> reparsed = sim::parsePropertyList(afterBytes);
    const platform::Dictionary* after = reparsed ? reparsed->asDictionary() : nullptr;
    if (!after) return "a settings file that parsed no longer parses";
    for (const auto& [key, value] : *before) {
        const platform::Value* now = platform::find(*after, key);
        if (!now) return "the key " + key + " was lost";
        // The agent counts selections here.
        if (key == QXSharedSettings::switchTimesKey) continue;
        if (key != listKey || !value.asArray()) {
            if (!isSameValue(value, *now)) {
                return "the value of " + key + " changed from " + platform::describe(value) + " to " +
                       platform::describe(*now);
            }
            continue;
        }
        const platform::Array& list = *value.asArray();
        const platform::Array* kept = now->asArray();
        if (!kept || kept->size() < list.size() || kept->size() > list.size() + 1) {
            return "the location list " + key + " lost records or gained more than one";
        }
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (!isSameValue(list[i], (*kept)[i])) {
                return "record " + std::to_string(i) + " of " + key + " changed from " + platform::describe(list[i]) +
                       " to " + platform::describe((*kept)[i]);
            }
        }
    }
    return std::nullopt;
}

}  // namespace fuzzing

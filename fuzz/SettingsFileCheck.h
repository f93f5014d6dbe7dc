// What a shared settings file of any content must survive: the agent launches over it, a click
// is checked against it and an Fn-click in set-up mode captures a location into it. A file that
// does not parse must be left byte-identical; one that parses must keep every key it had, and
// its location list in use every record, in order. Used by the fuzz target and by the test
// that replays the inputs it found faults with. Builds its own simulated desktop, so no other
// may exist while it runs. Values are compared in libplist's own trees, node by node, so that a
// fault in the store's conversion (an integer's sign, a date's microseconds) cannot hide behind
// the same fault on both sides.
#pragma once

#include <plist/plist.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Value.h"
#include "Sim/Desktop.h"
#include "Sim/SimAccessibility.h"
#include "Sim/SimEvents.h"
#include "Sim/SimInputSources.h"
#include "Sim/SimNotifications.h"
#include "Sim/SimWorkspace.h"
#include "Store/PreferencesFile.h"
#include "VanekeyAgent/AppDelegate.h"
#include "VanekeyAgent/LocationInfo.h"
#include "VanekeyAgent/QXSharedSettings.h"

namespace fuzzing {

// libplist's tree of some bytes, freed when it goes.
struct PlistTree {
    plist_t root = nullptr;
    explicit PlistTree(std::string_view bytes) {
        plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    }
    PlistTree(const PlistTree&) = delete;
    PlistTree& operator=(const PlistTree&) = delete;
    ~PlistTree() { plist_free(root); }
};

// libplist says an integer is unsigned (2^63 and above) only by writing it as sixteen bytes.
inline bool isUnsignedNode(plist_t node) {
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(node, &bytes, &length);
    const bool isUnsigned = bytes && length > 8 && static_cast<unsigned char>(bytes[8]) == 0x14;
    plist_to_bin_free(bytes);
    return isUnsigned;
}

// Nothing when the two nodes hold the same value; else where they differ. Walked as deep as the
// store reads (it refuses anything deeper before libplist sees it).
inline std::optional<std::string> nodeDifference(plist_t a, plist_t b, int depth = 0) {
    if (depth > 600) return "nested beyond what the store reads";
    const plist_type type = plist_get_node_type(a);
    if (type != plist_get_node_type(b)) return "the type changed";
    switch (type) {
        case PLIST_BOOLEAN: {
            std::uint8_t x = 0, y = 0;
            plist_get_bool_val(a, &x);
            plist_get_bool_val(b, &y);
            return x == y ? std::nullopt : std::optional<std::string>("a Boolean changed");
        }
        case PLIST_UINT: {
            std::uint64_t x = 0, y = 0;
            plist_get_uint_val(a, &x);
            plist_get_uint_val(b, &y);
            if (x != y) return "an integer changed from " + std::to_string(x) + " to " + std::to_string(y);
            if (x > static_cast<std::uint64_t>(INT64_MAX) && isUnsignedNode(a) != isUnsignedNode(b)) {
                return "the integer " + std::to_string(x) + " changed sign";
            }
            return std::nullopt;
        }
        case PLIST_REAL: {
            double x = 0, y = 0;
            plist_get_real_val(a, &x);
            plist_get_real_val(b, &y);
            return x == y || (std::isnan(x) && std::isnan(y)) ? std::nullopt
                                                              : std::optional<std::string>("a real changed");
        }
        case PLIST_STRING: {
            std::uint64_t x = 0, y = 0;
            const char* p = plist_get_string_ptr(a, &x);
            const char* q = plist_get_string_ptr(b, &y);
            return std::string_view(p ? p : "", x) == std::string_view(q ? q : "", y)
                       ? std::nullopt
                       : std::optional<std::string>("a string changed");
        }
        case PLIST_DATA: {
            std::uint64_t x = 0, y = 0;
            const char* p = plist_get_data_ptr(a, &x);
            const char* q = plist_get_data_ptr(b, &y);
            return std::string_view(p ? p : "", x) == std::string_view(q ? q : "", y)
                       ? std::nullopt
                       : std::optional<std::string>("data changed");
        }
        case PLIST_DATE: {
            std::int32_t s1 = 0, u1 = 0, s2 = 0, u2 = 0;
            plist_get_date_val(a, &s1, &u1);
            plist_get_date_val(b, &s2, &u2);
            return s1 == s2 && u1 == u2 ? std::nullopt : std::optional<std::string>("a date changed");
        }
        case PLIST_ARRAY: {
            const std::uint32_t count = plist_array_get_size(a);
            if (count != plist_array_get_size(b)) return "an array changed its size";
            for (std::uint32_t i = 0; i < count; ++i) {
                if (auto difference =
                        nodeDifference(plist_array_get_item(a, i), plist_array_get_item(b, i), depth + 1)) {
                    return "item " + std::to_string(i) + ": " + *difference;
                }
            }
            return std::nullopt;
        }
        case PLIST_DICT: {
            if (plist_dict_get_size(a) != plist_dict_get_size(b)) return "a dictionary changed its size";
            plist_dict_iter iterator = nullptr;
            plist_dict_new_iter(a, &iterator);
            std::optional<std::string> found;
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(a, iterator, &key, &item);
                if (!item) {
                    std::free(key);
                    break;
                }
                plist_t other = key ? plist_dict_get_item(b, key) : nullptr;
                if (!other) {
                    found = std::string("the key ") + (key ? key : "") + " was lost";
                } else if (auto difference = nodeDifference(item, other, depth + 1)) {
                    found = std::string(key) + ": " + *difference;
                }
                std::free(key);
                if (found) break;
            }
            std::free(iterator);
            return found;
        }
        default:
            return "a value of a type the store does not read";
    }
}

// What a binary property list holds, reachable from its top object, that libplist's trees do
// not show and so cannot be compared node by node: a sixteen-byte integer whose high eight bytes
// hold something (libplist keeps the low eight), or text marked ASCII with bytes above 127 (the
// platform reads them as Latin-1, libplist as they are). Walked here on its own, sharing nothing
// with the store's readers; anything out of bounds is passed over, as libplist refuses it.
inline std::optional<std::string> valueLibplistHides(std::string_view bytes) {
    constexpr std::size_t kTrailer = 32;
    if (bytes.size() < 8 + kTrailer || !bytes.starts_with("bplist00")) return std::nullopt;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    auto number = [&](std::size_t at, std::size_t width) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width && at + i < bytes.size(); ++i) value = (value << 8) | data[at + i];
        return value;
    };
    const unsigned char* trailer = data + bytes.size() - kTrailer;
    const std::size_t offsetSize = trailer[6];
    const std::size_t refSize = trailer[7];
    const std::uint64_t objects = number(bytes.size() - 24, 8);
    const std::uint64_t top = number(bytes.size() - 16, 8);
    const std::uint64_t table = number(bytes.size() - 8, 8);
    if (offsetSize == 0 || offsetSize > 8 || refSize == 0 || refSize > 8 || table >= bytes.size() ||
        objects > (bytes.size() - table) / offsetSize) {
        return std::nullopt;
    }
    std::vector<bool> seen(static_cast<std::size_t>(objects), false);
    std::vector<std::uint64_t> pending{top};
    while (!pending.empty()) {
        const std::uint64_t ref = pending.back();
        pending.pop_back();
        if (ref >= objects || seen[ref]) continue;
        seen[ref] = true;
        const std::uint64_t at = number(table + ref * offsetSize, offsetSize);
        if (at >= table) continue;
        const unsigned marker = data[at];
        std::uint64_t count = marker & 0x0Fu;
        std::uint64_t start = at + 1;
        if (count == 0x0F && start < table && (data[start] & 0xF0u) == 0x10u) {
            const std::size_t width = std::size_t{1} << (data[start] & 0x0Fu);
            count = number(start + 1 + (width > 8 ? width - 8 : 0), width > 8 ? 8 : width);
            start += 1 + width;
        }
        if (marker == 0x14 && at + 17 <= table && number(at + 1, 8) != 0) return "an integer beyond 64 bits";
        if ((marker & 0xF0u) == 0x50u && start <= table && count <= table - start) {
            for (std::uint64_t i = 0; i < count; ++i) {
                if (data[start + i] >= 0x80) return "text marked ASCII with bytes above 127";
            }
        }
        const unsigned type = marker & 0xF0u;
        if (type == 0xA0u || type == 0xC0u || type == 0xD0u) {
            const std::uint64_t refs = type == 0xD0u ? 2 * count : count;
            if (start > table || refs > (table - start) / refSize) continue;
            for (std::uint64_t i = 0; i < refs; ++i) pending.push_back(number(start + i * refSize, refSize));
        }
    }
    return std::nullopt;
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
    const std::filesystem::path path = store::suiteFilePath(desktop.home(), QXSharedSettings::suiteName);
    std::filesystem::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    const std::optional<platform::Value> parsed = store::parsePropertyList(bytes);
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
    // Left as it was, it holds what it held (and a dictionary with a key twice, which the store
    // refuses to rewrite, would confuse a comparison by key).
    if (afterBytes == bytes) return std::nullopt;
    // libplist's trees would show the rewrite unchanged; the value did change.
    if (auto hidden = valueLibplistHides(bytes)) return "a file holding " + *hidden + " was rewritten";
    // The store read the file, so it is shallow enough for libplist's own parser.
    PlistTree original(bytes);
    PlistTree rewritten(afterBytes);
    if (!original.root || plist_get_node_type(original.root) != PLIST_DICT) return "libplist does not read the input";
    if (!rewritten.root || plist_get_node_type(rewritten.root) != PLIST_DICT) {
        return "a settings file that parsed no longer parses";
    }
    for (const auto& [entryKey, value] : *before) {
        const std::string key(entryKey.view());
        plist_t old = plist_dict_get_item(original.root, key.c_str());
        plist_t now = plist_dict_get_item(rewritten.root, key.c_str());
        if (!old) return "libplist does not find the key " + key;
        if (!now) return "the key " + key + " was lost";
        // The agent counts selections here.
        if (key == QXSharedSettings::switchTimesKey) continue;
        if (key != listKey || !value.asArray()) {
            if (auto difference = nodeDifference(old, now)) return "the value of " + key + " changed: " + *difference;
            continue;
        }
        if (plist_get_node_type(now) != PLIST_ARRAY) return "the location list " + key + " is no longer a list";
        const std::uint32_t records = plist_array_get_size(old);
        const std::uint32_t kept = plist_array_get_size(now);
        if (kept < records || kept > records + 1) {
            return "the location list " + key + " lost records or gained more than one";
        }
        for (std::uint32_t i = 0; i < records; ++i) {
            if (auto difference = nodeDifference(plist_array_get_item(old, i), plist_array_get_item(now, i))) {
                return "record " + std::to_string(i) + " of " + key + " changed: " + *difference;
            }
        }
    }
    return std::nullopt;
}

}  // namespace fuzzing

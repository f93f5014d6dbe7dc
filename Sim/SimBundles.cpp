#include "Sim/SimBundles.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "Sim/Desktop.h"
#include "Store/PreferencesFile.h"

namespace sim {

namespace {
namespace fs = std::filesystem;

// "<language>.lproj"; appended in place, as GCC 12 warns falsely about the concatenation.
std::string localizationFolder(const std::string& language) {
    std::string folder = language;
    folder.append(".lproj");
    return folder;
}

// The filesystem's answers without exceptions: a name too long for a path, or a file in the way
// of a folder, is simply not there, as the platform's lookups give nothing for them. Nor is a
// path with a NUL in it (from a name or a language in the bundle's information): the system
// would see only the part before it, which names some other file.
bool isUsable(const fs::path& path) { return path.native().find('\0') == std::string::npos; }
bool isPresent(const fs::path& path) {
    std::error_code error;
    return isUsable(path) && fs::exists(path, error);
}
bool isDirectory(const fs::path& path) {
    std::error_code error;
    return isUsable(path) && fs::is_directory(path, error);
}

std::shared_ptr<const platform::Dictionary> readDictionaryFile(const fs::path& path) {
    if (!isUsable(path)) return nullptr;
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    auto value = store::parsePropertyList(bytes.str());
    return value ? value->dictionaryRef() : nullptr;
}
}  // namespace

SimBundle::SimBundle(Desktop& desktop, fs::path path) : desktop_(desktop), path_(std::move(path)) {
    resources_ = isDirectory(path_ / "Contents") ? path_ / "Contents" / "Resources" : path_;
}

namespace {
std::shared_ptr<const platform::Dictionary> withChanges(
    std::shared_ptr<const platform::Dictionary> info,
    const std::map<std::string, std::optional<platform::Value>, std::less<>>& changes) {
    if (changes.empty()) return info;
    auto changed = info ? *info : platform::Dictionary{};
    for (const auto& [key, value] : changes) {
        if (value) {
            changed.insert_or_assign(key, *value);
        } else {
            changed.erase(key);
        }
    }
    return std::make_shared<const platform::Dictionary>(std::move(changed));
}
}  // namespace

// The file's dictionary with the changes made to both dictionaries: what the localised one is
// made from.
std::shared_ptr<const platform::Dictionary> SimBundle::sharedInfoDictionary() {
    if (!info_) {
        auto contents = path_ / "Contents" / "Info.plist";
        info_ = withChanges(readDictionaryFile(isPresent(contents) ? contents : path_ / "Info.plist"), infoChanges_);
    }
    return *info_;
}

std::shared_ptr<const platform::Dictionary> SimBundle::infoDictionary() {
    return withChanges(sharedInfoDictionary(), plainOnlyChanges_);
}

void SimBundle::changeInfo(const std::map<std::string, std::optional<platform::Value>, std::less<>>& changes,
                           InfoDictionaries where) {
    auto& target = where == InfoDictionaries::plain       ? plainOnlyChanges_
                   : where == InfoDictionaries::localized ? localizedOnlyChanges_
                                                          : infoChanges_;
    for (const auto& [key, value] : changes) {
        target.insert_or_assign(key, value);
        // The latest change of a key wins, wherever it was made.
        if (where == InfoDictionaries::both) {
            plainOnlyChanges_.erase(key);
            localizedOnlyChanges_.erase(key);
        }
    }
    info_.reset();
}

std::vector<std::string> SimBundle::searchLanguages() {
    // The user's languages first, each also without its region and then its script
    // ("zh-Hans-CN", "zh-Hans", "zh"), as the platform matches them to the bundle's
    // localisations; then the bundle's development region.
    std::vector<std::string> languages;
    for (std::string language : desktop_.bundles().preferredLanguages()) {
        while (true) {
            languages.push_back(language);
            auto dash = language.rfind('-');
            if (dash == std::string::npos || dash == 0) break;
            language.resize(dash);
        }
    }
    std::string development = "en";
    if (auto info = infoDictionary()) {
        if (auto region = platform::stringFor(*info, "CFBundleDevelopmentRegion")) development = *region;
    }
    languages.push_back(development);
    return languages;
}

std::shared_ptr<const platform::Dictionary> SimBundle::table(const std::string& language, std::string_view name) {
    std::string key = language;
    key.append("/").append(name);
    auto it = tables_.find(key);
    if (it != tables_.end()) return it->second;
    std::string file(name);
    file.append(".strings");
    auto path = resources_ / localizationFolder(language) / file;
    auto table = desktop_.bundles().isMissing(path) ? nullptr : readDictionaryFile(path);
    tables_.emplace(key, table);
    return table;
}

std::shared_ptr<const platform::Dictionary> SimBundle::localizedInfoDictionary() {
    auto info = sharedInfoDictionary();
    for (const auto& language : searchLanguages()) {
        auto strings = table(language, "InfoPlist");
        if (!strings) continue;
        auto merged = info ? *info : platform::Dictionary{};
        for (const auto& [key, value] : *strings) merged.insert_or_assign(key, value);
        return withChanges(withChanges(std::make_shared<const platform::Dictionary>(std::move(merged)), infoChanges_),
                           localizedOnlyChanges_);
    }
    return withChanges(info, localizedOnlyChanges_);
}

std::string SimBundle::localizedString(std::string_view key, std::string_view value,
                                       std::optional<std::string_view> tableName) {
    std::string_view name = tableName.value_or("Localizable");
    if (name.empty()) name = "Localizable";
    for (const auto& language : searchLanguages()) {
        auto strings = table(language, name);
        if (!strings) continue;
        if (auto text = platform::stringFor(*strings, key)) return std::string(*text);
    }
    return std::string(value.empty() ? key : value);
}

std::optional<std::string> SimBundle::resourcePath(std::string_view name, std::optional<std::string_view> extension) {
    std::string file(name);
    if (extension && !extension->empty()) file.append(".").append(*extension);
    if (file.empty()) return std::nullopt;
    auto& bundles = desktop_.bundles();
    auto candidate = resources_ / file;
    if (isPresent(candidate) && !bundles.isMissing(candidate)) return candidate.string();
    for (const auto& language : searchLanguages()) {
        auto localized = resources_ / localizationFolder(language) / file;
        if (isPresent(localized) && !bundles.isMissing(localized)) return localized.string();
    }
    return std::nullopt;
}

SimBundles::SimBundles(Desktop& desktop, fs::path mainBundle)
    : desktop_(desktop), main_(std::make_shared<SimBundle>(desktop, std::move(mainBundle))) {}

void SimBundles::setMissing(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    if (!normal.has_filename()) normal = normal.parent_path();
    missing_.insert(normal);
}

bool SimBundles::isMissing(const fs::path& path) const {
    if (missing_.empty()) return false;
    for (fs::path at = path.lexically_normal(); !at.empty(); at = at.parent_path()) {
        if (missing_.contains(at)) return true;
        if (at == at.parent_path()) break;
    }
    return false;
}

platform::BundleRef SimBundles::openBundle(std::string_view path) {
    if (path.empty() || !isDirectory(fs::path(path)) || isMissing(fs::path(path))) return nullptr;
    return std::make_shared<SimBundle>(desktop_, fs::path(path));
}

}  // namespace sim

#include "Sim/SimBundles.h"

#include "Sim/Desktop.h"
#include "Store/BundleFiles.h"

namespace sim {

namespace fs = std::filesystem;

SimBundle::SimBundle(Desktop& desktop, fs::path path) : desktop_(desktop), path_(std::move(path)) {
    resources_ = store::bundleResourcesDirectory(path_);
}

namespace {
// A change with a value sets the key and one without removes it. The work is done on a copy,
// because the dictionary passed in is shared with earlier callers. With changes the result is
// never null, even if there was no file; without them the argument comes back as it is, null
// included.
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
    if (!info_) info_ = withChanges(store::readDictionaryFile(store::bundleInfoPlistPath(path_)), infoChanges_);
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
    auto info = infoDictionary();
    return store::bundleSearchLanguages(desktop_.bundles().preferredLanguages(), info.get());
}

std::shared_ptr<const platform::Dictionary> SimBundle::table(const std::string& language, std::string_view name) {
    std::string key = language;
    key.append("/").append(name);
    auto it = tables_.find(key);
    if (it != tables_.end()) return it->second;
    auto path = store::stringsTablePath(resources_, language, name);
    auto table = desktop_.bundles().isMissing(path) ? nullptr : store::readDictionaryFile(path);
    tables_.emplace(key, table);
    return table;
}

std::shared_ptr<const platform::Dictionary> SimBundle::localizedInfoDictionary() {
    auto info = sharedInfoDictionary();
    auto tables = [this](const std::string& language, std::string_view name) { return table(language, name); };
    if (auto strings = store::firstInfoPlistStrings(searchLanguages(), tables)) {
        return withChanges(withChanges(store::mergedDictionary(info, *strings), infoChanges_), localizedOnlyChanges_);
    }
    return withChanges(info, localizedOnlyChanges_);
}

std::string SimBundle::localizedString(std::string_view key, std::string_view value,
                                       std::optional<std::string_view> tableName) {
    auto tables = [this](const std::string& language, std::string_view name) { return table(language, name); };
    return store::localizedStringIn(searchLanguages(), key, value, tableName, tables);
}

std::optional<std::string> SimBundle::resourcePath(std::string_view name, std::optional<std::string_view> extension) {
    auto& bundles = desktop_.bundles();
    return store::findBundleResource(
        resources_, name, extension, [this] { return searchLanguages(); },
        [&bundles](const fs::path& path) { return !bundles.isMissing(path); });
}

SimBundles::SimBundles(Desktop& desktop, fs::path mainBundle)
    : desktop_(desktop), main_(std::make_shared<SimBundle>(desktop, std::move(mainBundle))) {}

void SimBundles::setMissing(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    // "a/b/" normalises with its trailing slash and has no file name; its parent is "a/b", the
    // form that the upward walk in isMissing compares with.
    if (!normal.has_filename()) normal = normal.parent_path();
    missing_.insert(normal);
}

bool SimBundles::isMissing(const fs::path& path) const {
    if (missing_.empty()) return false;
    // Checks the path and then each folder above it, so marking a folder hides everything below
    // it. The comparison is by spelling alone: a link or a relative form of a marked path does not
    // match.
    for (fs::path at = path.lexically_normal(); !at.empty(); at = at.parent_path()) {
        if (missing_.contains(at)) return true;
        // The root is its own parent, so without this the walk would never end; a relative path
        // ends by becoming empty.
        if (at == at.parent_path()) break;
    }
    return false;
}

platform::BundleRef SimBundles::openBundle(std::string_view path) {
    if (path.empty() || !store::bundleFolderExists(fs::path(path)) || isMissing(fs::path(path))) return nullptr;
    return std::make_shared<SimBundle>(desktop_, fs::path(path));
}

}  // namespace sim

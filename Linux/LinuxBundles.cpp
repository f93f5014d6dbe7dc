#include "Linux/LinuxBundles.h"

#include <algorithm>
#include <cstdlib>

#include "Store/BundleFiles.h"

namespace linuxdesktop {

namespace fs = std::filesystem;

namespace {

// "zh_CN.UTF-8@mod" → "zh-Hans-CN"; empty for C, POSIX and nothing.
std::string platformLanguage(std::string_view locale) {
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX") return {};
    std::string language(locale.substr(0, locale.find('_')));
    std::string region;
    if (auto underscore = locale.find('_'); underscore != std::string_view::npos) {
        region = locale.substr(underscore + 1);
    }
    // The platform names Chinese by its script, which the bundle's folders follow.
    if (language == "zh") {
        const bool traditional = region == "TW" || region == "HK" || region == "MO";
        language += traditional ? "-Hant" : "-Hans";
    }
    if (!region.empty()) language += "-" + region;
    return language;
}

}  // namespace

std::vector<std::string> languagesFromLocale(const char* language, const char* lcAll, const char* lcMessages,
                                             const char* lang) {
    std::vector<std::string> languages;
    auto add = [&](std::string_view locale) {
        std::string name = platformLanguage(locale);
        if (!name.empty() && std::find(languages.begin(), languages.end(), name) == languages.end()) {
            languages.push_back(std::move(name));
        }
    };
    // LANGUAGE counts only beside a locale other than C, as gettext reads it.
    const char* locale = nullptr;
    for (const char* candidate : {lcAll, lcMessages, lang}) {
        if (candidate != nullptr && *candidate != '\0') {
            locale = candidate;
            break;
        }
    }
    if (language != nullptr && *language != '\0' && locale != nullptr && !platformLanguage(locale).empty()) {
        std::string_view list(language);
        while (!list.empty()) {
            auto colon = list.find(':');
            add(list.substr(0, colon));
            if (colon == std::string_view::npos) break;
            list.remove_prefix(colon + 1);
        }
    }
    if (locale != nullptr) add(locale);
    if (languages.empty()) languages.emplace_back("en");
    return languages;
}

fs::path locateAgentBundle(const fs::path& executable, const fs::path& installed) {
    const fs::path folder = executable.parent_path();
    if (folder.filename() == "Linux" && folder.parent_path().filename() == "Contents") {
        return folder.parent_path().parent_path();
    }
    fs::path beside = folder / "VanekeyAgent.app";
    if (store::bundleFileExists(beside / "Contents" / "Info.plist")) return beside;
    return installed;
}

LinuxBundle::LinuxBundle(LinuxBundles& bundles, fs::path path) : bundles_(bundles), path_(std::move(path)) {
    resources_ = store::bundleResourcesDirectory(path_);
}

std::shared_ptr<const platform::Dictionary> LinuxBundle::infoDictionary() {
    std::lock_guard lock(mutex_);
    if (!info_) info_ = store::readDictionaryFile(store::bundleInfoPlistPath(path_));
    return *info_;
}

std::vector<std::string> LinuxBundle::searchLanguages() {
    auto info = infoDictionary();
    return store::bundleSearchLanguages(bundles_.preferredLanguages(), info.get());
}

std::shared_ptr<const platform::Dictionary> LinuxBundle::table(const std::string& language, std::string_view name) {
    std::string key = language;
    key.append("/").append(name);
    {
        std::lock_guard lock(mutex_);
        if (auto it = tables_.find(key); it != tables_.end()) return it->second;
    }
    auto table = store::readDictionaryFile(store::stringsTablePath(resources_, language, name));
    // The Linux desktop's own texts (Resources/Linux/<language>.lproj) take the place of the
    // platform's where the desktop works otherwise (no trust prompt).
    if (auto own = store::readDictionaryFile(store::stringsTablePath(resources_ / "Linux", language, name))) {
        table = store::mergedDictionary(table, *own);
    }
    std::lock_guard lock(mutex_);
    tables_.emplace(key, table);
    return table;
}

std::shared_ptr<const platform::Dictionary> LinuxBundle::localizedInfoDictionary() {
    auto info = infoDictionary();
    auto tables = [this](const std::string& language, std::string_view name) { return table(language, name); };
    auto strings = store::firstInfoPlistStrings(searchLanguages(), tables);
    return strings ? store::mergedDictionary(info, *strings) : info;
}

std::string LinuxBundle::localizedString(std::string_view key, std::string_view value,
                                         std::optional<std::string_view> tableName) {
    auto tables = [this](const std::string& language, std::string_view name) { return table(language, name); };
    return store::localizedStringIn(searchLanguages(), key, value, tableName, tables);
}

std::optional<std::string> LinuxBundle::resourcePath(std::string_view name, std::optional<std::string_view> extension) {
    return store::findBundleResource(
        resources_, name, extension, [this] { return searchLanguages(); }, [](const fs::path&) { return true; });
}

LinuxBundles::LinuxBundles(fs::path mainBundle, fs::path installedBundle)
    : installed_(std::move(installedBundle)),
      languages_(languagesFromLocale(std::getenv("LANGUAGE"), std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"),
                                     std::getenv("LANG"))) {
    main_ = std::make_shared<LinuxBundle>(*this, std::move(mainBundle));
}

platform::BundleRef LinuxBundles::openBundle(std::string_view path) {
    if (path.empty() || !store::bundleFolderExists(fs::path(path))) return nullptr;
    return std::make_shared<LinuxBundle>(*this, fs::path(path));
}

}  // namespace linuxdesktop

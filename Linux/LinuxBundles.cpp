#include "Linux/LinuxBundles.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "Store/PropertyListConversion.h"

namespace linuxdesktop {

namespace fs = std::filesystem;

namespace {

// A path with a NUL in it (from a name or a language) names some other file: it is not there.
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

std::string localizationFolder(const std::string& language) {
    std::string folder = language;
    folder.append(".lproj");
    return folder;
}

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
    if (isPresent(beside / "Contents" / "Info.plist")) return beside;
    return installed;
}

LinuxBundle::LinuxBundle(LinuxBundles& bundles, fs::path path) : bundles_(bundles), path_(std::move(path)) {
    resources_ = isDirectory(path_ / "Contents") ? path_ / "Contents" / "Resources" : path_;
}

std::shared_ptr<const platform::Dictionary> LinuxBundle::infoDictionary() {
    std::lock_guard lock(mutex_);
    if (!info_) {
        auto contents = path_ / "Contents" / "Info.plist";
        info_ = readDictionaryFile(isPresent(contents) ? contents : path_ / "Info.plist");
    }
    return *info_;
}

std::vector<std::string> LinuxBundle::searchLanguages() {
    // Each language, then without its region and its script, then the development region.
    std::vector<std::string> languages;
    for (std::string language : bundles_.preferredLanguages()) {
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

std::shared_ptr<const platform::Dictionary> LinuxBundle::table(const std::string& language, std::string_view name) {
    std::string key = language;
    key.append("/").append(name);
    {
        std::lock_guard lock(mutex_);
        if (auto it = tables_.find(key); it != tables_.end()) return it->second;
    }
    std::string file(name);
    file.append(".strings");
    auto table = readDictionaryFile(resources_ / localizationFolder(language) / file);
    // The Linux desktop's own texts (Resources/Linux/<language>.lproj) take the place of the
    // platform's where the desktop works otherwise (no trust prompt).
    if (auto own = readDictionaryFile(resources_ / "Linux" / localizationFolder(language) / file)) {
        auto merged = table ? *table : platform::Dictionary{};
        for (const auto& [key, value] : *own) merged.insert_or_assign(key, value);
        table = std::make_shared<const platform::Dictionary>(std::move(merged));
    }
    std::lock_guard lock(mutex_);
    tables_.emplace(key, table);
    return table;
}

std::shared_ptr<const platform::Dictionary> LinuxBundle::localizedInfoDictionary() {
    auto info = infoDictionary();
    for (const auto& language : searchLanguages()) {
        auto strings = table(language, "InfoPlist");
        if (!strings) continue;
        auto merged = info ? *info : platform::Dictionary{};
        for (const auto& [key, value] : *strings) merged.insert_or_assign(key, value);
        return std::make_shared<const platform::Dictionary>(std::move(merged));
    }
    return info;
}

std::string LinuxBundle::localizedString(std::string_view key, std::string_view value,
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

std::optional<std::string> LinuxBundle::resourcePath(std::string_view name, std::optional<std::string_view> extension) {
    std::string file(name);
    if (extension && !extension->empty()) file.append(".").append(*extension);
    if (file.empty()) return std::nullopt;
    if (auto candidate = resources_ / file; isPresent(candidate)) return candidate.string();
    for (const auto& language : searchLanguages()) {
        if (auto localized = resources_ / localizationFolder(language) / file; isPresent(localized)) {
            return localized.string();
        }
    }
    return std::nullopt;
}

LinuxBundles::LinuxBundles(fs::path mainBundle, fs::path installedBundle)
    : installed_(std::move(installedBundle)),
      languages_(languagesFromLocale(std::getenv("LANGUAGE"), std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"),
                                     std::getenv("LANG"))) {
    main_ = std::make_shared<LinuxBundle>(*this, std::move(mainBundle));
}

platform::BundleRef LinuxBundles::openBundle(std::string_view path) {
    if (path.empty() || !isDirectory(fs::path(path))) return nullptr;
    return std::make_shared<LinuxBundle>(*this, fs::path(path));
}

}  // namespace linuxdesktop

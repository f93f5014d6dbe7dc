#include "Store/BundleFiles.h"

#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "Store/PropertyListConversion.h"

namespace store {

namespace fs = std::filesystem;

namespace {
bool isUsable(const fs::path& path) { return path.native().find('\0') == std::string::npos; }
}  // namespace

bool bundleFileExists(const fs::path& path) {
    std::error_code error;
    return isUsable(path) && fs::exists(path, error);
}

bool bundleFolderExists(const fs::path& path) {
    std::error_code error;
    return isUsable(path) && fs::is_directory(path, error);
}

std::shared_ptr<const platform::Dictionary> readDictionaryFile(const fs::path& path) {
    if (!isUsable(path)) return nullptr;
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    auto value = parsePropertyList(bytes.str());
    return value ? value->dictionaryRef() : nullptr;
}

// Appended in place, as GCC 12 warns falsely about the concatenation.
std::string localizationFolder(const std::string& language) {
    std::string folder = language;
    folder.append(".lproj");
    return folder;
}

fs::path bundleResourcesDirectory(const fs::path& bundle) {
    return bundleFolderExists(bundle / "Contents") ? bundle / "Contents" / "Resources" : bundle;
}

fs::path bundleInfoPlistPath(const fs::path& bundle) {
    auto contents = bundle / "Contents" / "Info.plist";
    return bundleFileExists(contents) ? contents : bundle / "Info.plist";
}

fs::path stringsTablePath(const fs::path& resources, const std::string& language, std::string_view name) {
    std::string file(name);
    file.append(".strings");
    return resources / localizationFolder(language) / file;
}

std::vector<std::string> bundleSearchLanguages(const std::vector<std::string>& preferred,
                                               const platform::Dictionary* info) {
    std::vector<std::string> languages;
    for (std::string language : preferred) {
        while (true) {
            languages.push_back(language);
            auto dash = language.rfind('-');
            if (dash == std::string::npos || dash == 0) break;
            language.resize(dash);
        }
    }
    std::string development = "en";
    if (info != nullptr) {
        if (auto region = platform::stringFor(*info, "CFBundleDevelopmentRegion")) development = *region;
    }
    languages.push_back(development);
    return languages;
}

std::shared_ptr<const platform::Dictionary> mergedDictionary(const std::shared_ptr<const platform::Dictionary>& base,
                                                             const platform::Dictionary& overrides) {
    auto merged = base ? *base : platform::Dictionary{};
    for (const auto& [key, value] : overrides) merged.insert_or_assign(key, value);
    return std::make_shared<const platform::Dictionary>(std::move(merged));
}

std::shared_ptr<const platform::Dictionary> firstInfoPlistStrings(const std::vector<std::string>& languages,
                                                                  const StringsTableLookup& tableFor) {
    for (const auto& language : languages) {
        if (auto strings = tableFor(language, "InfoPlist")) return strings;
    }
    return nullptr;
}

std::string localizedStringIn(const std::vector<std::string>& languages, std::string_view key, std::string_view value,
                              std::optional<std::string_view> tableName, const StringsTableLookup& tableFor) {
    std::string_view name = tableName.value_or("Localizable");
    if (name.empty()) name = "Localizable";
    for (const auto& language : languages) {
        auto strings = tableFor(language, name);
        if (!strings) continue;
        if (auto text = platform::stringFor(*strings, key)) return std::string(*text);
    }
    return std::string(value.empty() ? key : value);
}

std::optional<std::string> findBundleResource(const fs::path& resources, std::string_view name,
                                              std::optional<std::string_view> extension,
                                              const std::function<std::vector<std::string>()>& languages,
                                              const std::function<bool(const fs::path&)>& available) {
    std::string file(name);
    if (extension && !extension->empty()) file.append(".").append(*extension);
    if (file.empty()) return std::nullopt;
    auto candidate = resources / file;
    if (bundleFileExists(candidate) && available(candidate)) return candidate.string();
    for (const auto& language : languages()) {
        auto localized = resources / localizationFolder(language) / file;
        if (bundleFileExists(localized) && available(localized)) return localized.string();
    }
    return std::nullopt;
}

}  // namespace store

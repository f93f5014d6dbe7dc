// A bundle's files as the platform reads them: its Info.plist, the strings tables of its .lproj
// folders, its resources, and the order of languages they are searched in. Shared by the
// desktops' bundles. No state; any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Value.h"

namespace store {

// The filesystem's answers without exceptions: a name too long for a path, or a file in the way
// of a folder, is simply not there, as the platform's lookups give nothing for them. Nor is a
// path with a NUL in it (from a name or a language in the bundle's information): the system
// would see only the part before it, which names some other file.
bool bundleFileExists(const std::filesystem::path& path);
bool bundleFolderExists(const std::filesystem::path& path);

// The property-list file's dictionary; null when it is unreadable or holds no dictionary.
std::shared_ptr<const platform::Dictionary> readDictionaryFile(const std::filesystem::path& path);

// "<language>.lproj".
std::string localizationFolder(const std::string& language);

// Contents/Resources in an application bundle, the folder itself in a flat resource bundle.
std::filesystem::path bundleResourcesDirectory(const std::filesystem::path& bundle);
// Contents/Info.plist where it is there, else the flat bundle's Info.plist.
std::filesystem::path bundleInfoPlistPath(const std::filesystem::path& bundle);
// "<resources>/<language>.lproj/<name>.strings".
std::filesystem::path stringsTablePath(const std::filesystem::path& resources, const std::string& language,
                                       std::string_view name);

// The user's languages first, each also without its region and then its script ("zh-Hans-CN",
// "zh-Hans", "zh"), as the platform matches them to the bundle's localisations; then the
// bundle's development region from `info` ("en" without one).
std::vector<std::string> bundleSearchLanguages(const std::vector<std::string>& preferred,
                                               const platform::Dictionary* info);

// `base` (or nothing) with every key of `overrides` put over it.
std::shared_ptr<const platform::Dictionary> mergedDictionary(const std::shared_ptr<const platform::Dictionary>& base,
                                                             const platform::Dictionary& overrides);

// A bundle's strings table of one language by name; null when that language has none.
using StringsTableLookup =
    std::function<std::shared_ptr<const platform::Dictionary>(const std::string& language, std::string_view name)>;

// The InfoPlist strings table of the first language in `languages` that has one; null when none.
std::shared_ptr<const platform::Dictionary> firstInfoPlistStrings(const std::vector<std::string>& languages,
                                                                  const StringsTableLookup& tableFor);

// The text for `key` in the named table ("Localizable" when none or empty) of the first language
// that has it; else `value`, else the key itself.
std::string localizedStringIn(const std::vector<std::string>& languages, std::string_view key, std::string_view value,
                              std::optional<std::string_view> tableName, const StringsTableLookup& tableFor);

// The resource's path: in the resources folder, else in the .lproj folder of the first of the
// languages (asked for only when needed) that has it; `available` says whether a file that is
// there counts.
std::optional<std::string> findBundleResource(const std::filesystem::path& resources, std::string_view name,
                                              std::optional<std::string_view> extension,
                                              const std::function<std::vector<std::string>()>& languages,
                                              const std::function<bool(const std::filesystem::path&)>& available);

}  // namespace store

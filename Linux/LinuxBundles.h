// Bundles on the Linux desktop: the agent's bundle laid out as on macOS (Contents/Info.plist,
// Contents/Resources with its .lproj folders, and Contents/Resources/Linux with the texts this
// desktop words otherwise), in the build tree beside the program or installed under the prefix,
// and the user's languages from the locale variables. Any queue.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Bundle.h"

namespace linuxdesktop {

// The user's languages, most preferred first, as the platform names them ("zh-Hans-CN", "en"),
// from LANGUAGE (a list), else LC_ALL, LC_MESSAGES or LANG ("zh_CN.UTF-8"); "en" when none
// names one (C and POSIX name none).
std::vector<std::string> languagesFromLocale(const char* language, const char* lcAll, const char* lcMessages,
                                             const char* lang);

// Where the running program's bundle is: the bundle it lies in (".../VanekeyAgent.app/Contents/
// Linux/vanekey-agent"), else "VanekeyAgent.app" beside it (the build tree), else `installed`.
std::filesystem::path locateAgentBundle(const std::filesystem::path& executable,
                                        const std::filesystem::path& installed);

class LinuxBundles;

class LinuxBundle : public platform::Bundle {
public:
    LinuxBundle(LinuxBundles& bundles, std::filesystem::path path);

    std::string bundlePath() const override { return path_.string(); }
    std::shared_ptr<const platform::Dictionary> infoDictionary() override;
    std::shared_ptr<const platform::Dictionary> localizedInfoDictionary() override;
    std::string localizedString(std::string_view key, std::string_view value,
                                std::optional<std::string_view> table) override;
    std::optional<std::string> resourcePath(std::string_view name, std::optional<std::string_view> extension) override;

private:
    std::shared_ptr<const platform::Dictionary> table(const std::string& language, std::string_view name);
    std::vector<std::string> searchLanguages();

    LinuxBundles& bundles_;
    std::filesystem::path path_;
    std::filesystem::path resources_;
    std::mutex mutex_;
    std::optional<std::shared_ptr<const platform::Dictionary>> info_;
    std::map<std::string, std::shared_ptr<const platform::Dictionary>, std::less<>> tables_;
};

class LinuxBundles : public platform::Bundles {
public:
    // The agent's bundle, and where the installed one lies (which self-removal deletes).
    LinuxBundles(std::filesystem::path mainBundle, std::filesystem::path installedBundle);

    platform::BundleRef mainBundle() override { return main_; }
    platform::BundleRef bundleForAgentCode() override { return main_; }
    platform::BundleRef openBundle(std::string_view path) override;
    std::vector<std::string> preferredLanguages() override { return languages_; }
    std::string installedAgentBundlePath() override { return installed_.string(); }

private:
    std::shared_ptr<LinuxBundle> main_;
    std::filesystem::path installed_;
    std::vector<std::string> languages_;
};

}  // namespace linuxdesktop

// The simulated bundles: folders laid out as macOS bundles, read as the platform reads them.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Bundle.h"

namespace sim {

class Desktop;

class SimBundle : public platform::Bundle {
public:
    SimBundle(Desktop& desktop, std::filesystem::path path);

    std::string bundlePath() const override { return path_.string(); }
    std::shared_ptr<const platform::Dictionary> infoDictionary() override;
    std::shared_ptr<const platform::Dictionary> localizedInfoDictionary() override;
    std::string localizedString(std::string_view key, std::string_view value,
                                std::optional<std::string_view> table) override;
    std::optional<std::string> resourcePath(std::string_view name, std::optional<std::string_view> extension) override;

    // Where the resources lie: Contents/Resources in an application bundle, the folder itself
    // in a flat resource bundle.
    const std::filesystem::path& resourcesDirectory() const { return resources_; }
    // World: keys of the bundle's information set (a value) or removed (none), as a differently
    // built bundle would have them: in the plain and the localised dictionary alike, or in one
    // of them only (a strings table that overrides a key, or a key only the plain one has).
    enum class InfoDictionaries { both, plain, localized };
    void changeInfo(const std::map<std::string, std::optional<platform::Value>, std::less<>>& changes,
                    InfoDictionaries where = InfoDictionaries::both);
    // A new process reads the bundle afresh: its information and strings tables as they are now.
    void forgetWhatWasRead() {
        info_.reset();
        tables_.clear();
    }

private:
    // A strings table of one language; null when that language has none.
    std::shared_ptr<const platform::Dictionary> table(const std::string& language, std::string_view name);
    std::vector<std::string> searchLanguages();
    std::shared_ptr<const platform::Dictionary> sharedInfoDictionary();

    Desktop& desktop_;
    std::filesystem::path path_;
    std::filesystem::path resources_;
    std::optional<std::shared_ptr<const platform::Dictionary>> info_;
    std::map<std::string, std::optional<platform::Value>, std::less<>> infoChanges_;
    std::map<std::string, std::optional<platform::Value>, std::less<>> plainOnlyChanges_;
    std::map<std::string, std::optional<platform::Value>, std::less<>> localizedOnlyChanges_;
    std::map<std::string, std::shared_ptr<const platform::Dictionary>, std::less<>> tables_;
};

class SimBundles : public platform::Bundles {
public:
    SimBundles(Desktop& desktop, std::filesystem::path mainBundle);

    platform::BundleRef mainBundle() override { return main_; }
    SimBundle& main() { return *main_; }
    platform::BundleRef bundleForAgentCode() override { return main_; }
    platform::BundleRef openBundle(std::string_view path) override;
    std::vector<std::string> preferredLanguages() override { return languages_; }
    // Where the companion installs the agent on macOS.
    std::string installedAgentBundlePath() override {
        return std::string("/Library/Application Support/Tarnwick/Vanekey/") + "VanekeyAgent" + ".app";
    }

    // The agent process ended: the next one reads its bundle afresh, as a new process does.
    void endAgentProcess() { main_->forgetWhatWasRead(); }

    // World: the user's language order.
    void setPreferredLanguages(std::vector<std::string> languages) { languages_ = std::move(languages); }
    // World: a file or folder of a bundle is missing (a resource, a resource bundle), so that
    // lookups and opens give nothing for it or anything below it.
    void setMissing(const std::filesystem::path& path);
    bool isMissing(const std::filesystem::path& path) const;

private:
    Desktop& desktop_;
    std::shared_ptr<SimBundle> main_;
    std::vector<std::string> languages_{"en"};
    std::set<std::filesystem::path> missing_;
};

}  // namespace sim

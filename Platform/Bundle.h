// Bundles: the main bundle, the bundle holding the agent's code, info dictionaries, localised
// strings and resources. Any queue.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Value.h"

namespace platform {

class Bundle {
public:
    virtual ~Bundle() = default;
    // bundlePath: the bundle's folder ("…/VanekeyAgent.app").
    virtual std::string bundlePath() const = 0;
    // infoDictionary / localizedInfoDictionary; null when the bundle has none.
    virtual std::shared_ptr<const Dictionary> infoDictionary() = 0;
    virtual std::shared_ptr<const Dictionary> localizedInfoDictionary() = 0;
    // localizedStringForKey:value:table: for the user's preferred languages. Absent table: the
    // default table "Localizable". Without an entry: value when not empty, else the key.
    virtual std::string localizedString(std::string_view key, std::string_view value,
                                        std::optional<std::string_view> table) = 0;
    // URLForResource:withExtension: as a path; absent when there is no such resource.
    virtual std::optional<std::string> resourcePath(std::string_view name,
                                                    std::optional<std::string_view> extension) = 0;
};
using BundleRef = std::shared_ptr<Bundle>;

class Bundles {
public:
    virtual ~Bundles() = default;
    // NSBundle mainBundle.
    virtual BundleRef mainBundle() = 0;
    // NSBundle bundleForClass: with one of the agent's classes: the bundle that holds the
    // agent's code (for the agent, its application bundle).
    virtual BundleRef bundleForAgentCode() = 0;
    // initWithURL: on a path; null when no bundle can be opened there.
    virtual BundleRef openBundle(std::string_view path) = 0;
    // NSLocale preferredLanguages, most preferred first.
    virtual std::vector<std::string> preferredLanguages() = 0;
    // The fixed place the agent's bundle is installed at, which self-removal deletes. It does
    // not depend on where the running agent lies. macOS: "/Library/Application Support/
    // Tarnwick/Vanekey/VanekeyAgent.app", where the companion installs it; Linux: the bundle
    // under the install prefix the program was built for ("<prefix>/lib/vanekey/
    // VanekeyAgent.app"), which holds the program too.
    virtual std::string installedAgentBundlePath() = 0;
};

Bundles& bundles();

}  // namespace platform

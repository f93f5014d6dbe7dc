#include "VanekeyAgent/QXPermissionResources.h"

#include "Platform/ProcessLocal.h"
#include "Platform/System.h"

namespace {

constexpr std::string_view kResourceBundleName = "QXPermissionManager";
constexpr std::string_view kResourceBundleExtension = "bundle";

std::optional<std::string> textFor(const std::shared_ptr<const platform::Dictionary>& dictionary,
                                   std::string_view key) {
    if (!dictionary) return std::nullopt;
    auto text = platform::stringFor(*dictionary, key);
    if (!text) return std::nullopt;
    return std::string(*text);
}

// The key is the outer loop, so a plain CFBundleDisplayName wins over a localised CFBundleName. A
// text that is found ends the search even if it is empty.
std::string displayNameOf(platform::Bundle& bundle) {
    auto localized = bundle.localizedInfoDictionary();
    auto plain = bundle.infoDictionary();
    for (std::string_view key : {std::string_view("CFBundleDisplayName"), std::string_view("CFBundleName")}) {
        if (auto name = textFor(localized, key)) return *name;
        if (auto name = textFor(plain, key)) return *name;
    }
    return {};
}

void say(std::string_view line) { platform::system().writeStandardOutputLine(line); }

}  // namespace

QXPermissionResources& QXPermissionResources::shared() {
    // One per process: a relaunched agent works its texts and name out afresh. Made under a
    // lock, as texts are asked for from any queue.
    static auto* const resources = new platform::ProcessLocal<QXPermissionResources>();
    static std::mutex making;
    std::lock_guard guard(making);
    return resources->get([] { return std::make_unique<QXPermissionResources>(); });
}

platform::BundleRef QXPermissionResources::permissionBundle() {
    std::lock_guard guard(firstUse_);
    if (auto bundle = permissionBundle_.lock()) return bundle;
    platform::BundleRef bundle = platform::bundles().bundleForAgentCode();
    permissionBundle_ = bundle;
    return bundle;
}

std::string QXPermissionResources::appDisplayName() {
    std::lock_guard guard(firstUse_);
    // Expired also covers the case where no main bundle was found: the source then stays empty and
    // the next call looks again. While the bundle lives, even an empty name is kept.
    if (!displayNameSource_.expired()) return appDisplayName_;
    platform::BundleRef main = platform::bundles().mainBundle();
    appDisplayName_ = main ? displayNameOf(*main) : std::string();
    displayNameSource_ = main;
    return appDisplayName_;
}

std::string QXPermissionResources::localizedPermissionText(std::string_view key) {
    platform::BundleRef bundle = permissionBundle();
    if (!bundle) return std::string(key);
    return bundle->localizedString(key, "", tableName);
}

std::string QXPermissionResources::formattedPermissionText(std::string_view key) {
    // The two calls take the lock one after the other, never nested.
    return formatWithDisplayName(localizedPermissionText(key), appDisplayName());
}

std::string QXPermissionResources::formatWithDisplayName(std::string_view format, std::string_view displayName) {
    std::string text;
    text.reserve(format.size() + displayName.size());
    bool filled = false;
    std::size_t i = 0;
    while (i < format.size()) {
        std::string_view rest = format.substr(i);
        // Tested before the placeholders, so "%%@" gives a literal "%@" and uses up no argument.
        if (rest.starts_with("%%")) {
            text.push_back('%');
            i += 2;
            continue;
        }
        // The number is the length to skip in the format, 0 for no placeholder. With the name "A",
        // "%@ and %@, 100%%" becomes "A and %@, 100%". The inserted name is not scanned again, so
        // a percent sign in it stays as it is.
        std::size_t placeholder = rest.starts_with("%@") ? 2 : rest.starts_with("%1$@") ? 4 : 0;
        if (placeholder != 0 && !filled) {
            text.append(displayName);
            filled = true;
            i += placeholder;
            continue;
        }
        text.push_back(format[i]);
        ++i;
    }
    return text;
}

std::optional<platform::ui::Image> QXPermissionResources::permissionImage(std::string_view fileName) {
    platform::BundleRef main = platform::bundles().mainBundle();
    std::optional<std::string> bundlePath =
        main ? main->resourcePath(kResourceBundleName, kResourceBundleExtension) : std::nullopt;
    platform::BundleRef resources = bundlePath ? platform::bundles().openBundle(*bundlePath) : nullptr;
    if (!resources) {
        say("无法加载 QXPermissionManager.bundle");
        return std::nullopt;
    }
    std::optional<std::string> imagePath = resources->resourcePath(fileName, std::nullopt);
    if (!imagePath) {
        std::string missing = "无法找到图片 ";
        missing.append(fileName).append(" 在 QXPermissionManager.bundle 中");
        say(missing);
        say("嵌套 Bundle 路径: " + resources->bundlePath());
        return std::nullopt;
    }
    return platform::ui::Image::fromFile(*imagePath);
}

std::string QXPermissionResources::tutorialLink() {
    platform::BundleRef main = platform::bundles().mainBundle();
    if (!main) return {};
    // Without an information dictionary textFor gives nothing, which becomes the same empty text
    // as a missing entry.
    return textFor(main->infoDictionary(), tutorialLinkInfoKey).value_or(std::string());
}

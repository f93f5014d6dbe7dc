// What the resource lookups and the launch version gate owe any bundle content: the agent's
// bundle is laid out from the input (its Info.plist, the English InfoPlist, QXPermissionManager
// and Localizable strings tables, the resource bundle's files), and each lookup must give what
// the files say, or its documented default. Used by the fuzz target and by the test that
// replays the inputs it found faults with. Builds its own simulated desktop, so no other may
// exist while it runs.
//
// The input is sections divided by lines "====": Info.plist, InfoPlist.strings,
// QXPermissionManager.strings, Localizable.strings (an empty section: no such file), then the
// file names of QXPermissionManager.bundle one a line (no such section: no resource bundle),
// then texts one a line, each looked up as a key, as an image name and used as a format text.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "Platform/Value.h"
#include "Sim/Desktop.h"
#include "Store/PreferencesFile.h"
#include "VanekeyAgent/AppDelegate.h"
#include "VanekeyAgent/Bundler.h"
#include "VanekeyAgent/QXPermissionResources.h"

namespace fuzzing {

inline std::vector<std::string_view> splitAt(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + separator.size());
    }
}

inline std::shared_ptr<const platform::Dictionary> dictionaryOf(std::string_view bytes) {
    auto value = store::parsePropertyList(bytes);
    return value ? value->dictionaryRef() : nullptr;
}

inline std::optional<std::string> textIn(const std::shared_ptr<const platform::Dictionary>& dictionary,
                                         std::string_view key) {
    if (!dictionary) return std::nullopt;
    auto text = platform::stringFor(*dictionary, key);
    return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

// A file name that stays inside its folder.
inline bool isPlainFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The lookups, run on the main queue as the permission window runs them.
inline std::optional<std::string> checkLookups(sim::Desktop& desktop, const std::vector<std::string_view>& sections,
                                               const std::vector<std::string_view>& bundleFiles, bool hasResourceBundle,
                                               const std::vector<std::string_view>& texts) {
    // A missing section is an empty one: no file, so no dictionary.
    auto section = [&](std::size_t i) { return i < sections.size() ? sections[i] : std::string_view(); };
    const auto info = dictionaryOf(section(0));
    const auto infoStrings = dictionaryOf(section(1));
    const auto permissionTable = dictionaryOf(section(2));
    const auto appTable = dictionaryOf(section(3));

    // The version gate: only "2.3.0" with build "2025081101"; missing or not text reads as
    // "0.0.0" and "0".
    const bool gateOpens = textIn(info, "CFBundleShortVersionString").value_or("0.0.0") == "2.3.0" &&
                           textIn(info, "CFBundleVersion").value_or("0") == "2025081101";
    if (std::make_shared<AppDelegate>()->shouldShowPermissionWindow() != gateOpens) {
        return std::string("the version gate ") + (gateOpens ? "stayed shut" : "opened");
    }

    // The localised information is the plain one with the strings table's entries over it.
    std::shared_ptr<const platform::Dictionary> localized = info;
    if (infoStrings) {
        platform::Dictionary merged = info ? *info : platform::Dictionary{};
        for (const auto& [key, value] : *infoStrings) merged.insert_or_assign(key, value);
        localized = std::make_shared<const platform::Dictionary>(std::move(merged));
    }
    std::string displayName;
    if (auto name = textIn(localized, "CFBundleDisplayName")) {
        displayName = *name;
    } else if (auto plainName = textIn(info, "CFBundleDisplayName")) {
        displayName = *plainName;
    } else if (auto bundleName = textIn(localized, "CFBundleName")) {
        displayName = *bundleName;
    } else {
        displayName = textIn(info, "CFBundleName").value_or("");
    }

    QXPermissionResources fresh;
    QXPermissionResources& shared = QXPermissionResources::shared();
    for (QXPermissionResources* resources : {&fresh, &shared}) {
        if (resources->appDisplayName() != displayName) return "the display name is not \"" + displayName + "\"";
    }
    if (QXPermissionResources::tutorialLink() !=
        textIn(info, QXPermissionResources::tutorialLinkInfoKey).value_or("")) {
        return std::string("the tutorial link is not the information's");
    }

    std::vector<std::string_view> keys(QXPermissionResources::allKeys.begin(), QXPermissionResources::allKeys.end());
    keys.insert(keys.end(), texts.begin(), texts.end());
    for (std::string_view key : keys) {
        const std::string expected = textIn(permissionTable, key).value_or(std::string(key));
        for (QXPermissionResources* resources : {&fresh, &shared}) {
            if (resources->localizedPermissionText(key) != expected) {
                return "the text of \"" + std::string(key) + "\" is not \"" + expected + "\"";
            }
        }
    }
    Bundler bundler;
    std::vector<std::string_view> appKeys{Bundler::permissionDescKey};
    appKeys.insert(appKeys.end(), texts.begin(), texts.end());
    for (std::string_view key : appKeys) {
        const std::string expected = textIn(appTable, key).value_or(std::string(key));
        if (bundler.localizedString(key) != expected || Bundler::shared().localizedString(key) != expected) {
            return "the app-wide text of \"" + std::string(key) + "\" is not \"" + expected + "\"";
        }
    }

    for (std::string_view format : texts) {
        const std::string filled = QXPermissionResources::formatWithDisplayName(format, displayName);
        const std::size_t placeholder = format.find("%@");
        if (format.find('%') == std::string_view::npos) {
            if (filled != format) return "a text without placeholders changed: \"" + std::string(format) + "\"";
        } else if (placeholder != std::string_view::npos && format.find('%') == placeholder &&
                   format.find('%', placeholder + 2) == std::string_view::npos) {
            const std::string expected =
                std::string(format.substr(0, placeholder)) + displayName + std::string(format.substr(placeholder + 2));
            if (filled != expected) return "\"" + std::string(format) + "\" was not filled with the name";
        }
    }

    std::vector<std::string_view> images{
        QXPermissionResources::showInFinderImage, QXPermissionResources::accessibilityImage,
        QXPermissionResources::fullDiskImage, QXPermissionResources::screenRecordingImage};
    images.insert(images.end(), bundleFiles.begin(), bundleFiles.end());
    images.insert(images.end(), texts.begin(), texts.end());
    for (std::string_view name : images) {
        const std::size_t before = desktop.effects().ofKind(sim::EffectKind::standardOutput).size();
        const auto image = QXPermissionResources::permissionImage(name);
        const auto lines = desktop.effects().ofKind(sim::EffectKind::standardOutput);
        const std::vector<sim::Effect> said(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
        const std::string shown = "\"" + std::string(name) + "\"";
        if (!hasResourceBundle) {
            if (image || said.size() != 1 || said[0].subject != "无法加载 QXPermissionManager.bundle") {
                return "a lookup of " + shown + " without the resource bundle did not say so once";
            }
            continue;
        }
        const bool isCreated =
            isPlainFileName(name) && std::find(bundleFiles.begin(), bundleFiles.end(), name) != bundleFiles.end();
        if (isCreated) {
            // The files hold no picture: absent, and said nowhere.
            if (image || !said.empty())
                return "a file of the resource bundle that is no image gave one or a line: " + shown;
            continue;
        }
        if (said.empty()) continue;  // the name reached some other file
        if (image || said.size() != 2 ||
            said[0].subject != "无法找到图片 " + std::string(name) + " 在 QXPermissionManager.bundle 中" ||
            !said[1].subject.starts_with("嵌套 Bundle 路径: ")) {
            return "a missing image " + shown + " was not said in two lines";
        }
    }
    return std::nullopt;
}

// Nothing when every property held; else what broke.
inline std::optional<std::string> checkResources(std::string_view input) {
    namespace fs = std::filesystem;
    const std::vector<std::string_view> sections = splitAt(input, "\n====\n");
    const fs::path scratch = fs::temp_directory_path() / ("vanekey-resources-" + std::to_string(::getpid()));
    const fs::path app = scratch / "VanekeyAgent.app";
    fs::remove_all(scratch);
    fs::create_directories(app / "Contents" / "Resources" / "en.lproj");
    auto write = [](const fs::path& path, std::string_view bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    const fs::path english = app / "Contents" / "Resources" / "en.lproj";
    const std::pair<std::size_t, fs::path> files[] = {
        {0, app / "Contents" / "Info.plist"},
        {1, english / "InfoPlist.strings"},
        {2, english / "QXPermissionManager.strings"},
        {3, english / "Localizable.strings"},
    };
    for (const auto& [section, path] : files) {
        if (section < sections.size() && !sections[section].empty()) write(path, sections[section]);
    }
    const bool hasResourceBundle = sections.size() > 4;
    std::vector<std::string_view> bundleFiles;
    if (hasResourceBundle) {
        const fs::path resourceBundle = app / "Contents" / "Resources" / "QXPermissionManager.bundle";
        fs::create_directories(resourceBundle);
        for (std::string_view name : splitAt(sections[4], "\n")) {
            if (!isPlainFileName(name)) continue;
            // A name the filesystem refuses (too long) is a file the bundle does not have.
            write(resourceBundle / std::string(name), "");
            std::error_code error;
            if (fs::is_regular_file(resourceBundle / std::string(name), error)) bundleFiles.push_back(name);
        }
    }
    std::vector<std::string_view> texts;
    if (sections.size() > 5) texts = splitAt(sections[5], "\n");

    std::optional<std::string> failure;
    {
        sim::DesktopOptions options;
        options.mainBundle = app;
        sim::Desktop desktop(options);
        bool ran = false;
        desktop.postToMain([&] {
            ran = true;
            failure = checkLookups(desktop, sections, bundleFiles, hasResourceBundle, texts);
        });
        desktop.runDue();
        if (!ran) failure = "the lookups never ran on the main queue";
    }
    fs::remove_all(scratch);
    return failure;
}

}  // namespace fuzzing

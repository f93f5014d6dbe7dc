// The permission window's resources: its texts in the "QXPermissionManager" strings table of the
// bundle that holds the agent's code, the agent's display name that two of them carry, and its
// images in "QXPermissionManager.bundle". Texts from any queue; images on the main queue.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Bundle.h"
#include "Platform/UI/Graphics.h"

class QXPermissionResources {
public:
    static constexpr std::string_view tableName = "QXPermissionManager";

    // Keys of the strings table. The two titles are format texts with one "%@", the display
    // name; the others are shown as they are.
    static constexpr std::string_view permissionTitleKey = "Permission Title";
    static constexpr std::string_view permissionSubTitleKey = "Permission sub Title";
    static constexpr std::string_view showInFinderKey = "Show in Finder";
    static constexpr std::string_view tutorialKey = "View permission setting tutorail";
    static constexpr std::string_view quitAppKey = "Quit App";
    static constexpr std::string_view skipKey = "Skip";
    static constexpr std::string_view authorizeKey = "Authorize";
    static constexpr std::string_view accessibilityNameKey = "Accessibility permission authorization";
    static constexpr std::string_view fullDiskNameKey = "Full disk access authorization";
    static constexpr std::string_view screenRecordingNameKey = "Screen recording permission authorization";
    static constexpr std::array<std::string_view, 10> allKeys = {
        permissionTitleKey, permissionSubTitleKey,
        showInFinderKey,    tutorialKey,
        quitAppKey,         skipKey,
        authorizeKey,       accessibilityNameKey,
        fullDiskNameKey,    screenRecordingNameKey,
    };
    static constexpr std::array<std::string_view, 2> formatKeys = {permissionTitleKey, permissionSubTitleKey};

    // Image files of the resource bundle, by their full names.
    static constexpr std::string_view showInFinderImage = "search_finder@2x.png";
    static constexpr std::string_view accessibilityImage = "Accessbility@2x.png";
    static constexpr std::string_view fullDiskImage = "Folder@2x.png";
    static constexpr std::string_view screenRecordingImage = "ScreenRecording@2x.png";

    // Our own entry in the agent's Info.plist: the address of the permission tutorial page.
    static constexpr std::string_view tutorialLinkInfoKey = "QXPermissionTutorialLink";

    // The one instance the permission window uses, for the life of the process.
    static QXPermissionResources& shared();
    // A fresh instance that has worked out nothing yet.
    QXPermissionResources() = default;
    QXPermissionResources(const QXPermissionResources&) = delete;
    QXPermissionResources& operator=(const QXPermissionResources&) = delete;

    // The bundle that holds the agent's code, found on first use. Held without owning it: the
    // platform owns its bundles for the life of the process, and a weak hold never keeps one
    // past the platform that made it; a bundle found gone is looked for anew rather than a
    // dead one reused. Null when the platform has none.
    platform::BundleRef permissionBundle();
    // The first text of: the localised and then the plain "CFBundleDisplayName", the localised
    // and then the plain "CFBundleName" of the main bundle; else empty. Worked out on first use
    // and kept, whatever later changes the language or the bundle information.
    std::string appDisplayName();

    // The key's text for the user's language; the key itself without an entry or a table.
    std::string localizedPermissionText(std::string_view key);
    // A format text of the table with its placeholder filled with appDisplayName.
    std::string formattedPermissionText(std::string_view key);
    // printf-style with one object argument: the first "%@" (or "%1$@") becomes the name and
    // "%%" a percent sign. Any further placeholder has no argument to read and stays as written.
    static std::string formatWithDisplayName(std::string_view format, std::string_view displayName);

    // The image of that file in "QXPermissionManager.bundle", opened anew on every lookup.
    // Absent when the bundle or the file is missing (both said on standard output) or when the
    // file is not an image (said nowhere).
    static std::optional<platform::ui::Image> permissionImage(std::string_view fileName);

    // The tutorial page address from the main bundle's information; empty without one.
    static std::string tutorialLink();

private:
    // Guards the first use of each cached value, so that two threads asking at once see one.
    std::mutex firstUse_;
    std::weak_ptr<platform::Bundle> permissionBundle_;
    // The main bundle the name was read from; the name is kept while that bundle lives.
    std::weak_ptr<platform::Bundle> displayNameSource_;
    std::string appDisplayName_;
};

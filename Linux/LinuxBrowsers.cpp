#include "Linux/LinuxBrowsers.h"

#include <algorithm>
#include <iterator>

namespace linuxdesktop {

namespace {

// Lower case. WM_CLASS classes ("firefox-esr", "Chromium", "Google-chrome", "Brave-browser",
// "Microsoft-edge"), desktop file ids ("firefox-esr", "chromium", "google-chrome",
// "brave-browser", "microsoft-edge") and application ids of Flatpak and GTK builds.
constexpr std::string_view kBrowsers[] = {
    "firefox",
    "firefox-esr",
    "org.mozilla.firefox",
    "firefox_firefox",
    "chromium",
    "chromium-browser",
    "org.chromium.chromium",
    "google-chrome",
    "google-chrome-beta",
    "google-chrome-stable",
    "google-chrome-unstable",
    "com.google.chrome",
    "brave-browser",
    "brave-browser-beta",
    "com.brave.browser",
    "microsoft-edge",
    "microsoft-edge-beta",
    "microsoft-edge-dev",
    "com.microsoft.edge",
    "vivaldi-stable",
    "vivaldi",
    "opera",
    "librewolf",
    "io.gitlab.librewolf-community",
    "epiphany",
    "org.gnome.epiphany",
    "falkon",
    "org.kde.falkon",
    "waterfox",
};

bool sameWithoutCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

bool isWebBrowserName(std::string_view name) {
    constexpr std::string_view kDesktopSuffix = ".desktop";
    if (name.size() > kDesktopSuffix.size() &&
        sameWithoutCase(name.substr(name.size() - kDesktopSuffix.size()), kDesktopSuffix)) {
        name.remove_suffix(kDesktopSuffix.size());
    }
    return std::any_of(std::begin(kBrowsers), std::end(kBrowsers),
                       [&](std::string_view browser) { return sameWithoutCase(name, browser); });
}

}  // namespace linuxdesktop

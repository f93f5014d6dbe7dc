// The Linux desktop's browsers, by each name a browser goes by there.
#include <gtest/gtest.h>

#include "Linux/LinuxBrowsers.h"

namespace {

TEST(LinuxBrowsers, TheCommonBrowsersByEveryNameTheyGoBy) {
    struct Case {
        const char* name;
        bool browser;
    };
    const Case cases[] = {
        // WM_CLASS classes, as Firefox ESR, Chromium, Chrome, Brave and Edge set them.
        {"firefox-esr", true},
        {"firefox", true},
        {"Chromium", true},
        {"Google-chrome", true},
        {"Brave-browser", true},
        {"Microsoft-edge", true},
        // Desktop file ids, with or without their suffix, and Flatpak application ids.
        {"firefox-esr.desktop", true},
        {"chromium.desktop", true},
        {"org.mozilla.firefox", true},
        {"com.google.Chrome", true},
        {"com.brave.Browser.desktop", true},
        {"com.microsoft.Edge", true},
        // Not browsers, nor a name that only starts or ends like one.
        {"Navigator", false},
        {"org.gnome.TextEditor", false},
        {"firefox-esr-helper", false},
        {"chrome", false},
        {".desktop", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(linuxdesktop::isWebBrowserName(c.name), c.browser) << c.name;
}

}  // namespace

#include "Linux/LinuxApplication.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "Linux/LinuxDispatch.h"

namespace linuxdesktop {

bool isDarkThemeName(std::string_view theme) {
    std::string lower(theme);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.ends_with("-dark") || lower.ends_with(":dark") || lower.find("-dark-") != std::string::npos;
}

void LinuxApplication::terminate(const void* sender) {
    (void)sender;
    requireMainThread("NSApplication terminate:");
    endProcess_();
    std::_Exit(0);
}

platform::Appearance LinuxApplication::effectiveAppearance() {
    requireMainThread("NSApplication effectiveAppearance");
    GtkSettings* settings = gdk_display_get_default() ? gtk_settings_get_default() : nullptr;
    if (settings == nullptr) return platform::Appearance::aqua;
    gboolean preferDark = FALSE;
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &preferDark, "gtk-theme-name", &theme, nullptr);
    const bool dark = preferDark != FALSE || (theme != nullptr && isDarkThemeName(theme));
    g_free(theme);
    return dark ? platform::Appearance::darkAqua : platform::Appearance::aqua;
}

platform::ObservationRef LinuxApplication::observeEffectiveAppearance(std::function<void()> handler) {
    requireMainThread("observing NSApplication effectiveAppearance");
    GtkSettings* settings = gdk_display_get_default() ? gtk_settings_get_default() : nullptr;
    if (settings == nullptr) return platform::Subscription([] {});
    // Hears the two settings that decide the appearance; disconnects when cancelled.
    auto held = std::make_shared<std::function<void()>>(std::move(handler));
    g_object_ref(settings);
    std::vector<gulong> connections;
    for (const char* signal : {"notify::gtk-theme-name", "notify::gtk-application-prefer-dark-theme"}) {
        connections.push_back(g_signal_connect_swapped(
            settings, signal, G_CALLBACK(+[](std::function<void()>* changed) { (*changed)(); }), held.get()));
    }
    return platform::Subscription([settings, connections = std::move(connections), held = std::move(held)]() mutable {
        for (gulong id : connections) g_signal_handler_disconnect(settings, id);
        g_object_unref(settings);
        held.reset();
    });
}

}  // namespace linuxdesktop

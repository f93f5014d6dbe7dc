#include "Linux/LinuxApplication.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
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

namespace {
// Hears the two settings that decide the appearance; disconnects when destroyed.
class AppearanceObservation : public platform::Observation {
public:
    AppearanceObservation(GtkSettings* settings, std::function<void()> handler)
        : settings_(settings), handler_(std::move(handler)) {
        if (settings_ == nullptr) return;
        g_object_ref(settings_);
        for (const char* signal : {"notify::gtk-theme-name", "notify::gtk-application-prefer-dark-theme"}) {
            handlers_.push_back(
                g_signal_connect_swapped(settings_, signal, G_CALLBACK(&AppearanceObservation::changed), this));
        }
    }
    ~AppearanceObservation() override {
        if (settings_ == nullptr) return;
        for (gulong id : handlers_) g_signal_handler_disconnect(settings_, id);
        g_object_unref(settings_);
    }
    AppearanceObservation(const AppearanceObservation&) = delete;
    AppearanceObservation& operator=(const AppearanceObservation&) = delete;

private:
    static void changed(AppearanceObservation* self) { self->handler_(); }

    GtkSettings* settings_;
    std::function<void()> handler_;
    std::vector<gulong> handlers_;
};
}  // namespace

platform::ObservationRef LinuxApplication::observeEffectiveAppearance(std::function<void()> handler) {
    requireMainThread("observing NSApplication effectiveAppearance");
    GtkSettings* settings = gdk_display_get_default() ? gtk_settings_get_default() : nullptr;
    return std::make_unique<AppearanceObservation>(settings, std::move(handler));
}

}  // namespace linuxdesktop

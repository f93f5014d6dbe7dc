#include "Linux/LinuxAccessibilitySettings.h"

#include <gtk/gtk.h>

#include <string>

#include "Platform/Bundle.h"

namespace linuxdesktop {

namespace {

constexpr std::string_view kAccessibilityPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

// The question now up, if any.
GtkWidget* question = nullptr;

std::string text(std::string_view key, std::string_view english) {
    auto bundle = platform::bundles().mainBundle();
    return bundle ? bundle->localizedString(key, english, std::nullopt) : std::string(english);
}

// GNOME's own switch, which its session reads at every login; other desktops have none.
void keepOnAfterLogin() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) return;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
    if (schema == nullptr) return;
    if (g_settings_schema_has_key(schema, "toolkit-accessibility")) {
        GSettings* settings = g_settings_new("org.gnome.desktop.interface");
        g_settings_set_boolean(settings, "toolkit-accessibility", TRUE);
        g_object_unref(settings);
    }
    g_settings_schema_unref(schema);
}

void answered(GtkDialog* dialog, gint response, gpointer data) {
    auto* bus = static_cast<GDBusConnection*>(data);
    if (response == GTK_RESPONSE_ACCEPT) {
        // The accessibility bus's launcher holds the session's switch; the agent's own watch
        // sees it turn and closes the window.
        g_dbus_connection_call(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                               g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
                               nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr, nullptr);
        keepOnAfterLogin();
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
    question = nullptr;
    g_object_unref(bus);
}

}  // namespace

bool isAccessibilitySettingsURL(std::string_view url) { return url == kAccessibilityPane; }

bool offerToTurnOnAccessibility(GDBusConnection* bus) {
    if (bus == nullptr || gdk_display_get_default() == nullptr) return false;
    if (question != nullptr) {
        gtk_window_present(GTK_WINDOW(question));
        return true;
    }
    const std::string title = text("Accessibility_Offer_Title", "Turn on accessibility?");
    const std::string message = text("Accessibility_Offer_Message",
                                     "Vanekey Agent reads which field you click through the desktop's accessibility "
                                     "interface. Turn it on for this session (and, on GNOME, for the next logins)?");
    question = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                      "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(question), "%s", message.c_str());
    gtk_dialog_add_button(GTK_DIALOG(question), text("Accessibility_Offer_Cancel", "Cancel").c_str(),
                          GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(question), text("Accessibility_Offer_TurnOn", "Turn On").c_str(),
                          GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(question), GTK_RESPONSE_ACCEPT);
    gtk_window_set_title(GTK_WINDOW(question), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(question), TRUE);
    g_signal_connect(question, "response", G_CALLBACK(answered), g_object_ref(bus));
    gtk_widget_show_all(question);
    return true;
}

}  // namespace linuxdesktop

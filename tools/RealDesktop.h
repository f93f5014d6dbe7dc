// The companion stand-in on the user's real Linux desktop (--real-desktop): the settings file
// where the Linux agent keeps it, notifications scoped to the real home, and `run`, which plays
// a running companion by owning its bundle identifier as a name on the session bus. Used by the
// stand-in's main only, on its one thread.
#pragma once

#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "Bus/NotificationBus.h"

namespace realdesktop {

// ${XDG_CONFIG_HOME:-$HOME/.config}/vanekey/<suite>.plist, as the agent's Linux backend reads it
// (XDG_CONFIG_HOME only when absolute, as the base-directory rules say).
inline std::filesystem::path settingsFile(std::string_view suite) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    std::filesystem::path folder = config != nullptr && *config == '/'
                                       ? std::filesystem::path(config)
                                       : std::filesystem::path(home != nullptr ? home : "") / ".config";
    std::string file(suite);
    file += ".plist";
    return folder / "vanekey" / file;
}

// The home the agent's notifications are scoped to: the user's own.
inline std::string home() {
    const char* value = std::getenv("HOME");
    return value != nullptr ? value : "";
}

// Owns `busName` on the session bus until SIGTERM or SIGINT, printing "running NAME" once it is
// owned and "heard NAME" for each notification another process of the home posts. 0 when ended
// by a signal, 1 when the name cannot be had (another process owns it, or there is no bus).
inline int run(const std::string& busName) {
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (connection == nullptr) {
        std::cerr << "vanekey-companion: no session bus (" << (error ? error->message : "cannot connect") << ")\n";
        if (error) g_error_free(error);
        return 1;
    }
    std::string reason;
    auto notifications = bus::NotificationBus::join(home(), reason);
    if (!notifications) {
        std::cerr << "vanekey-companion: no session bus for notifications (" << reason << ")\n";
        g_object_unref(connection);
        return 1;
    }
    struct State {
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        bus::NotificationBus* notifications = nullptr;
        int status = 0;
    } state;
    state.notifications = notifications.get();
    const guint owner = g_bus_own_name_on_connection(
        connection, busName.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar* name, gpointer) { std::cout << "running " << name << std::endl; },
        [](GDBusConnection*, const gchar* name, gpointer data) {
            auto& held = *static_cast<State*>(data);
            std::cerr << "vanekey-companion: cannot own " << name << " (another process owns it)\n";
            held.status = 1;
            g_main_loop_quit(held.loop);
        },
        &state, nullptr);
    const guint heard = g_unix_fd_add(
        notifications->wakeDescriptor(), G_IO_IN,
        [](gint, GIOCondition, gpointer data) -> gboolean {
            for (const auto& received : static_cast<State*>(data)->notifications->take()) {
                std::cout << "heard " << received.notification.name << std::endl;
            }
            return G_SOURCE_CONTINUE;
        },
        &state);
    for (int signal : {SIGINT, SIGTERM}) {
        g_unix_signal_add(
            signal,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_CONTINUE;
            },
            state.loop);
    }
    g_main_loop_run(state.loop);
    g_source_remove(heard);
    g_bus_unown_name(owner);
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    g_main_loop_unref(state.loop);
    return state.status;
}

}  // namespace realdesktop

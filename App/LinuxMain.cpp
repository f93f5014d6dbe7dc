// The application main of vanekey-agent: the agent on the user's real X11 desktop. Checks that
// the desktop has what the agent needs (an X display, the session bus, the accessibility bus,
// IBus) and says which is missing; builds the Linux backend, makes the delegate and runs the
// default GLib main loop until the agent terminates.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "Companion/Protocol.h"
#include "Linux/AtspiAccessibility.h"
#include "Linux/IBusInputSources.h"
#include "Linux/LinuxBundles.h"
#include "Linux/LinuxDesktop.h"
#include "Linux/LinuxDispatch.h"
#include "Linux/XEvents.h"
#include "Platform/Application.h"
#include "Platform/Dispatch.h"

// Last: its macros (Success, Status, ...) would rename what the headers above declare.
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;

constexpr int kMissingService = 2;

const std::map<std::string, std::uint32_t>& modifierNames() {
    // X's modifier state bits by the names X gives them (Shift 1 ... Mod5 128); super is Mod4.
    static const std::map<std::string, std::uint32_t> names{
        {"shift", 1u << 0}, {"lock", 1u << 1}, {"control", 1u << 2}, {"alt", 1u << 3},   {"mod1", 1u << 3},
        {"mod2", 1u << 4},  {"mod3", 1u << 5}, {"mod4", 1u << 6},    {"super", 1u << 6}, {"mod5", 1u << 7},
    };
    return names;
}

std::optional<std::uint32_t> modifierNamed(std::string name) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = modifierNames().find(name);
    if (it == modifierNames().end()) return std::nullopt;
    return it->second;
}

int missing(const std::string& what) {
    std::cerr << "vanekey-agent: " << what << '\n';
    return kMissingService;
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Under Wayland no client may hold back another's keys or see its clicks: only X11 lets the
// agent work.
std::optional<std::string> waylandRefusal() {
    const bool hasX = !environment("DISPLAY").empty();
    const bool wayland = !environment("WAYLAND_DISPLAY").empty() || environment("XDG_SESSION_TYPE") == "wayland";
    if (!wayland || hasX) return std::nullopt;
    return "this is a Wayland session, and the agent needs an X11 session: under Wayland no program may hold "
           "back the keys of another or see its clicks. Log in to an X11 (\"Xorg\") session and start it there";
}

// The accessibility bus at the address libatspi takes (AT_SPI_BUS_ADDRESS, else what
// org.a11y.Bus answers on the session bus), reached once; what is wrong, or nothing.
std::optional<std::string> accessibilityBusUnreachable() {
    std::string address = environment("AT_SPI_BUS_ADDRESS");
    GError* error = nullptr;
    if (address.empty()) {
        GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (session == nullptr) {
            std::string reason = error ? error->message : "cannot connect";
            if (error) g_error_free(error);
            return "no session bus (" + reason + "). Start the agent inside your desktop session";
        }
        GVariant* reply =
            g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                                        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
        g_object_unref(session);
        if (reply == nullptr) {
            std::string reason = error ? error->message : "no answer";
            if (error) g_error_free(error);
            return "no accessibility bus (" + reason + "). Install at-spi2-core; desktop sessions start it";
        }
        const gchar* answered = nullptr;
        g_variant_get(reply, "(&s)", &answered);
        address = answered;
        g_variant_unref(reply);
    }
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) {
        std::string reason = error ? error->message : "cannot connect";
        if (error) g_error_free(error);
        return "no accessibility bus: " + address + " cannot be reached (" + reason +
               "). Start at-spi-bus-launcher (package at-spi2-core), or unset AT_SPI_BUS_ADDRESS";
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return std::nullopt;
}

// One agent a session: the agent's bundle identifier as a name on the session bus, held for the
// process's life. Two agents would both grab the same keys (an autostart entry beside an enabled
// user unit starts two). True when this process is the one; false when another agent holds it.
bool becomeTheSessionsAgent(std::string& problem) {
    GError* error = nullptr;
    // The shared connection: it stays open, and with it the name, until the process ends.
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (session == nullptr) {
        problem = error ? error->message : "cannot connect";
        if (error) g_error_free(error);
        return false;
    }
    constexpr guint32 kDoNotQueue = 0x4;  // DBUS_NAME_FLAG_DO_NOT_QUEUE
    GVariant* reply = g_dbus_connection_call_sync(
        session, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", std::string(companion::bundles::agent).c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
    if (reply == nullptr) {
        problem = error ? error->message : "no answer";
        if (error) g_error_free(error);
        return false;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // 1: the primary owner now; 4: already its owner. 3 (DBUS_REQUEST_NAME_REPLY_EXISTS): another.
    return result == 1 || result == 4;
}

}  // namespace

int platform::applicationMain(int argc, char** argv, DelegateFactory makeDelegate) {
    CLI::App cli{
        "Runs the Vanekey agent on your X11 desktop: it switches IBus input methods by the focused "
        "field, forces English punctuation where the companion asks, and records places by an "
        "Fn-click. Exits 2 when the desktop lacks what it needs.",
        "vanekey-agent"};
    std::string fnModifier = environment("VANEKEY_FN_MODIFIER");
    if (fnModifier.empty()) fnModifier = "super";
    cli.add_option("--fn-modifier", fnModifier,
                   "the modifier held for the Fn key, which X never sees: super (the default, Mod4), shift, lock, "
                   "control, alt, mod1 to mod5 (also VANEKEY_FN_MODIFIER)")
        ->capture_default_str();
    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return cli.exit(error) == 0 ? 0 : 2;
    }
    auto fnMask = modifierNamed(fnModifier);
    if (!fnMask) {
        std::cerr << "vanekey-agent: --fn-modifier: \"" << fnModifier
                  << "\" is not one of super, shift, lock, control, alt, mod1 to mod5\n";
        return 2;
    }
    if (auto refusal = waylandRefusal()) return missing(*refusal);
    if (environment("XDG_SESSION_TYPE") == "wayland") {
        std::cerr << "vanekey-agent: a Wayland session with X11 applications (Xwayland): only X11 applications are "
                     "seen and switched\n";
    }
    // Several families talk to X from threads of their own.
    XInitThreads();
    if (environment("DISPLAY").empty()) {
        return missing("no X display: DISPLAY is not set. The agent needs an X11 session (or Xvfb, package xvfb)");
    }
    if (!gtk_init_check(&argc, &argv)) {
        return missing("no X display: " + environment("DISPLAY") +
                       " cannot be opened. The agent needs an X11 session (or Xvfb, package xvfb)");
    }

    linuxdesktop::LinuxDesktopOptions options;
    std::error_code error;
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error) executable = fs::absolute(argv[0]);
    options.installedBundle = linuxdesktop::installedBundlePath();
    options.mainBundle = linuxdesktop::locateAgentBundle(executable, options.installedBundle);
    options.fnModifierMask = *fnMask;
    options.companionBusNames = {std::string(companion::bundles::directEdition),
                                 std::string(companion::bundles::storeEdition)};
    // Every service before the backend is made: libatspi stops the process when its bus cannot
    // be reached, so the bus is reached here first.
    if (environment("DBUS_SESSION_BUS_ADDRESS").empty()) {
        return missing(
            "no session bus: DBUS_SESSION_BUS_ADDRESS is not set. Start the agent inside your desktop "
            "session, or under dbus-run-session (package dbus-daemon)");
    }
    if (auto problem = linuxdesktop::XEvents::probe()) return missing(*problem);
    if (auto problem = linuxdesktop::AtspiAccessibility::probe()) return missing(*problem);
    if (auto problem = accessibilityBusUnreachable()) return missing(*problem);
    if (auto problem = linuxdesktop::IBusInputSources::probe()) return missing(*problem);
    std::string busProblem;
    if (!becomeTheSessionsAgent(busProblem)) {
        if (!busProblem.empty()) return missing("the session bus did not answer (" + busProblem + ")");
        std::cerr << "vanekey-agent: another agent already runs in this session (it owns " << companion::bundles::agent
                  << " on the session bus); this one ends\n";
        return 0;
    }
    linuxdesktop::LinuxDesktop desktop(options);
    if (auto problem = desktop.connect()) return missing(*problem);

    const DelegateFactory factory = std::move(makeDelegate);
    auto delegate = factory();
    desktop.setDelegate(delegate);
    // Ended by the user (Ctrl-C, a session's SIGTERM), the agent terminates as when asked to:
    // a key forced to the US layout gives the user's input method back first.
    for (int signal : {SIGINT, SIGTERM}) {
        g_unix_signal_add(
            signal,
            [](gpointer) -> gboolean {
                platform::application().terminate(nullptr);
                return G_SOURCE_REMOVE;
            },
            nullptr);
    }
    platform::mainQueue()->async([delegate] {
        delegate->applicationDidFinishLaunching(
            platform::Notification{"NSApplicationDidFinishLaunchingNotification", std::nullopt, nullptr});
    });
    // One line once the mouse monitor and the key tap are armed, for whoever waits for the agent
    // (the tap is armed when the accessibility bus is enabled).
    g_timeout_add(
        50,
        [](gpointer events) -> gboolean {
            if (!static_cast<linuxdesktop::XEvents*>(events)->isKeyTapArmed()) return G_SOURCE_CONTINUE;
            std::cerr << "vanekey-agent: ready" << std::endl;
            return G_SOURCE_REMOVE;
        },
        desktop.events());
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return 0;
}

// The input methods the user's input method framework has enabled, as the agent's Linux backend
// would find them: fcitx5 when its controller is on the session bus (the current group's
// methods), IBus otherwise (its active engines, every installed one when that list is empty);
// VANEKEY_INPUT_FRAMEWORK names one as it does for the agent. For the stand-in's `assign`, on
// its one thread.
#pragma once

#include <gio/gio.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace realdesktop {

struct EnabledInputSources {
    std::string framework;  // "fcitx5", "IBus"
    std::vector<std::string> identifiers;
};

namespace detail {
constexpr int kCallTimeoutMs = 1000;

inline std::string textOf(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

inline GVariant* call(GDBusConnection* bus, const char* service, const char* path, const char* interface,
                      const char* method, GVariant* parameters, const char* replyType, std::string& problem) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, service, path, interface, method, parameters, G_VARIANT_TYPE(replyType),
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
        problem = std::string(method) + ": " + (error != nullptr ? error->message : "no answer");
        g_clear_error(&error);
    }
    return reply;
}

inline std::optional<std::vector<std::string>> fcitx5Methods(GDBusConnection* bus, std::string& problem) {
    constexpr const char* kService = "org.fcitx.Fcitx5";
    constexpr const char* kController = "org.fcitx.Fcitx.Controller1";
    GVariant* group =
        call(bus, kService, "/controller", kController, "CurrentInputMethodGroup", nullptr, "(s)", problem);
    if (group == nullptr) return std::nullopt;
    const gchar* name = nullptr;
    g_variant_get(group, "(&s)", &name);
    GVariant* info = call(bus, kService, "/controller", kController, "InputMethodGroupInfo", g_variant_new("(s)", name),
                          "(sa(ss))", problem);
    g_variant_unref(group);
    if (info == nullptr) return std::nullopt;
    std::vector<std::string> names;
    GVariantIter* items = nullptr;
    const gchar* method = nullptr;
    g_variant_get(info, "(&sa(ss))", nullptr, &items);
    while (g_variant_iter_next(items, "(&s&s)", &method, nullptr)) names.emplace_back(method);
    g_variant_iter_free(items);
    g_variant_unref(info);
    return names;
}

// IBus's bus: IBUS_ADDRESS, else the address file ibus-daemon writes for this display.
inline std::string ibusAddress() {
    std::string address = textOf("IBUS_ADDRESS");
    if (!address.empty()) return address;
    std::string file = textOf("IBUS_ADDRESS_FILE");
    if (file.empty()) {
        std::string machine;
        std::ifstream("/var/lib/dbus/machine-id") >> machine;
        if (machine.empty()) std::ifstream("/etc/machine-id") >> machine;
        const std::string display = textOf("DISPLAY");
        const std::size_t colon = display.rfind(':');
        if (machine.empty() || colon == std::string::npos) return {};
        const std::string host = colon > 0 ? display.substr(0, colon) : "unix";
        const std::string number = display.substr(colon + 1, display.find('.', colon) - colon - 1);
        std::string config = textOf("XDG_CONFIG_HOME");
        if (config.empty()) config = textOf("HOME") + "/.config";
        file = config + "/ibus/bus/" + machine + "-" + host + "-" + number;
    }
    std::ifstream lines(file);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with("IBUS_ADDRESS=")) return line.substr(13);
    }
    return {};
}

// The names of an IBus property holding engine descriptions (av of (sa{sv}ss...), name third).
inline std::optional<std::vector<std::string>> ibusEngines(GDBusConnection* bus, const char* property,
                                                           std::string& problem) {
    GVariant* reply = call(bus, "org.freedesktop.IBus", "/org/freedesktop/IBus", "org.freedesktop.DBus.Properties",
                           "Get", g_variant_new("(ss)", "org.freedesktop.IBus", property), "(v)", problem);
    if (reply == nullptr) return std::nullopt;
    GVariant* array = nullptr;
    g_variant_get(reply, "(v)", &array);
    std::vector<std::string> names;
    GVariantIter iter;
    g_variant_iter_init(&iter, array);
    while (GVariant* child = g_variant_iter_next_value(&iter)) {
        GVariant* description = child;
        while (g_variant_is_of_type(description, G_VARIANT_TYPE_VARIANT)) {
            GVariant* inner = g_variant_get_variant(description);
            if (description != child) g_variant_unref(description);
            description = inner;
        }
        if (g_variant_is_of_type(description, G_VARIANT_TYPE_TUPLE) && g_variant_n_children(description) > 2) {
            GVariant* name = g_variant_get_child_value(description, 2);
            if (g_variant_is_of_type(name, G_VARIANT_TYPE_STRING))
                names.emplace_back(g_variant_get_string(name, nullptr));
            g_variant_unref(name);
        }
        if (description != child) g_variant_unref(description);
        g_variant_unref(child);
    }
    g_variant_unref(array);
    g_variant_unref(reply);
    return names;
}

inline bool hasOwner(GDBusConnection* bus, const char* name) {
    std::string ignored;
    GVariant* reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           g_variant_new("(s)", name), "(b)", ignored);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}
}  // namespace detail

// Absent with `problem` set when the framework cannot be asked.
inline std::optional<EnabledInputSources> enabledInputSources(std::string& problem) {
    const std::string named = detail::textOf("VANEKEY_INPUT_FRAMEWORK");
    if (!named.empty() && named != "fcitx5" && named != "ibus") {
        problem = "VANEKEY_INPUT_FRAMEWORK: \"" + named + "\" is not one of fcitx5, ibus";
        return std::nullopt;
    }
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const bool isFcitx5 =
        named == "fcitx5" || (named.empty() && session != nullptr && detail::hasOwner(session, "org.fcitx.Fcitx5"));
    std::optional<EnabledInputSources> found;
    if (isFcitx5) {
        if (session == nullptr) {
            problem = "no session bus to ask fcitx5";
        } else if (auto names = detail::fcitx5Methods(session, problem)) {
            found = EnabledInputSources{"fcitx5", std::move(*names)};
        } else {
            problem = "fcitx5 does not answer (" + problem + ")";
        }
        if (session != nullptr) g_object_unref(session);
        return found;
    }
    if (session != nullptr) g_object_unref(session);
    const std::string address = detail::ibusAddress();
    if (address.empty()) {
        problem = "neither fcitx5 nor IBus runs in this session";
        return std::nullopt;
    }
    GError* error = nullptr;
    GDBusConnection* ibus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (ibus == nullptr) {
        problem = "IBus does not answer at " + address + " (" + (error != nullptr ? error->message : "") + ")";
        g_clear_error(&error);
        return std::nullopt;
    }
    std::optional<std::vector<std::string>> names = detail::ibusEngines(ibus, "ActiveEngines", problem);
    // With no list of the user's, every installed engine is usable.
    if (names && names->empty()) names = detail::ibusEngines(ibus, "Engines", problem);
    g_object_unref(ibus);
    if (!names) {
        problem = "IBus does not answer (" + problem + ")";
        return std::nullopt;
    }
    return EnabledInputSources{"IBus", std::move(*names)};
}

}  // namespace realdesktop

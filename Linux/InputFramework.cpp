#include "Linux/InputFramework.h"

#include <fstream>

#include "Linux/Fcitx5InputSources.h"

namespace linuxdesktop {

namespace {
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr int kBusTimeoutMs = 1000;

// The unique name owning `name`, or empty when none does (or the bus does not say).
std::string ownerOf(GDBusConnection* bus, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(bus, kBusName, "/org/freedesktop/DBus", kBusName, "GetNameOwner",
                                                  g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr);
    if (reply == nullptr) return {};
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    std::string text = owner;
    g_variant_unref(reply);
    return text;
}

// The name of the program behind a connection ("fcitx5"), empty when unknown.
std::string programOf(GDBusConnection* bus, const std::string& uniqueName) {
    GVariant* reply =
        g_dbus_connection_call_sync(bus, kBusName, "/org/freedesktop/DBus", kBusName, "GetConnectionUnixProcessID",
                                    g_variant_new("(s)", uniqueName.c_str()), G_VARIANT_TYPE("(u)"),
                                    G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr);
    if (reply == nullptr) return {};
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string program;
    std::getline(comm, program);
    return program;
}
}  // namespace

std::optional<InputFramework> inputFrameworkNamed(std::string_view name) {
    if (name == "ibus") return InputFramework::ibus;
    if (name == "fcitx5") return InputFramework::fcitx5;
    return std::nullopt;
}

std::string_view nameOf(InputFramework framework) { return framework == InputFramework::ibus ? "ibus" : "fcitx5"; }

bool isFcitx5PosingAsIBus(GDBusConnection* sessionBus) {
    if (sessionBus == nullptr) return false;
    const std::string ibusOwner = ownerOf(sessionBus, "org.freedesktop.IBus");
    if (ibusOwner.empty()) return false;
    if (ibusOwner == ownerOf(sessionBus, Fcitx5InputSources::serviceName)) return true;
    // fcitx5 without its controller add-on still answers for IBus.
    return programOf(sessionBus, ibusOwner) == "fcitx5";
}

InputFrameworkChoice chooseInputFramework(GDBusConnection* sessionBus, std::optional<InputFramework> requested,
                                          std::string_view requestedBy) {
    InputFrameworkChoice choice;
    const bool hasFcitx5 = sessionBus != nullptr && !ownerOf(sessionBus, Fcitx5InputSources::serviceName).empty();
    choice.framework = requested.value_or(hasFcitx5 ? InputFramework::fcitx5 : InputFramework::ibus);
    if (requested) {
        choice.how = std::string(nameOf(choice.framework)) + ", as " + std::string(requestedBy) + " says";
    } else {
        choice.how =
            hasFcitx5 ? "fcitx5, whose controller is on the session bus" : "IBus (no fcitx5 on the session bus)";
    }
    return choice;
}

Problem whyNoIBus(GDBusConnection* sessionBus, const Problem& ibusProblem, bool wasRequested,
                  std::string_view requestedBy) {
    // IBus's name held by fcitx5: restarting ibus-daemon would set two frameworks fighting.
    if (isFcitx5PosingAsIBus(sessionBus)) {
        if (wasRequested) {
            return Problem{"this session's input methods are fcitx5's, which only stands in for IBus, and " +
                               std::string(requestedBy) + " asks for IBus",
                           "start the agent without it (or with fcitx5)"};
        }
        return Problem{"fcitx5 runs without its D-Bus controller (no org.fcitx.Fcitx5 on the session bus)",
                       "install the package fcitx5-module-dbus and restart fcitx5 (`fcitx5 -r -d`)"};
    }
    if (!wasRequested && ibusProblem.failed.find("does not run") != std::string::npos) {
        return Problem{"no input method framework runs: neither fcitx5 (org.fcitx.Fcitx5 on the session bus) nor IBus",
                       "install fcitx5 with fcitx5-chinese-addons and fcitx5-module-dbus and start `fcitx5 -d`, or "
                       "install ibus with ibus-libpinyin and start `ibus-daemon -d`"};
    }
    return ibusProblem;
}

}  // namespace linuxdesktop

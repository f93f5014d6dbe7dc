// What the two files of the AT-SPI accessibility family share: one element on the accessibility
// bus, the calls on its object, and the names of AT-SPI's interfaces. Any queue.
#pragma once

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "Linux/AtspiAccessibility.h"

namespace linuxdesktop {

namespace atspi {
inline constexpr const char* kRegistry = "org.a11y.atspi.Registry";
inline constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
inline constexpr const char* kComponent = "org.a11y.atspi.Component";
inline constexpr const char* kCollection = "org.a11y.atspi.Collection";
inline constexpr const char* kNullPath = "/org/a11y/atspi/null";

inline void unref(GVariant* variant) {
    if (variant != nullptr) g_variant_unref(variant);
}
using Variant = std::unique_ptr<GVariant, decltype(&unref)>;
inline Variant adopt(GVariant* variant) { return {variant, &unref}; }

inline std::optional<std::string> nonEmpty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// An object reference (so) of a reply or property; absent for the null object.
inline std::optional<std::pair<std::string, std::string>> referenceOf(GVariant* value) {
    if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE("(so)"))) return std::nullopt;
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    g_variant_get(value, "(&s&o)", &name, &path);
    if (*name == '\0' || g_strcmp0(path, kNullPath) == 0) return std::nullopt;
    return std::pair<std::string, std::string>(name, path);
}
// The peers on the accessibility bus that let a call time out, each left alone for a moment
// and then asked again. Any thread.
class SilentPeers {
public:
    static constexpr std::chrono::milliseconds leftAloneFor{2000};

    bool isSilent(const std::string& name) {
        std::lock_guard lock(mutex_);
        auto found = until_.find(name);
        if (found == until_.end()) return false;
        if (std::chrono::steady_clock::now() < found->second) return true;
        // Its time is up: the next call asks it again.
        until_.erase(found);
        return false;
    }
    void noteSilent(const std::string& name) {
        std::lock_guard lock(mutex_);
        until_[name] = std::chrono::steady_clock::now() + leftAloneFor;
    }
    void noteAnswered(const std::string& name) {
        std::lock_guard lock(mutex_);
        if (!until_.empty()) until_.erase(name);
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> until_;
};

inline SilentPeers& silentPeers() {
    static SilentPeers peers;
    return peers;
}
}  // namespace atspi

// An element: an application's object on the accessibility bus it was met on, or the
// system-wide element (no bus).
class AtspiAccessibility::AtspiElement final : public platform::Element {
public:
    AtspiElement() = default;
    AtspiElement(GDBusConnection* bus, Reference reference)
        : bus(static_cast<GDBusConnection*>(g_object_ref(bus))), reference(std::move(reference)) {}
    ~AtspiElement() override {
        if (bus != nullptr) g_object_unref(bus);
    }
    AtspiElement(const AtspiElement&) = delete;
    AtspiElement& operator=(const AtspiElement&) = delete;
    GDBusConnection* const bus = nullptr;  // owned; null for the system-wide element
    const Reference reference{};

    // The AX role, read once per handle: an object keeps its role and whether it is multi-line
    // (the agent reads the role and the subrole of each click's element).
    std::optional<AxRole> axRole(GError** error) const {
        std::lock_guard lock(roleMutex_);
        if (axRole_) return axRole_;
        std::optional<std::uint32_t> atspiRole = role(error);
        if (!atspiRole) return std::nullopt;
        std::optional<std::uint64_t> all = states(error);
        if (!all) return std::nullopt;
        const bool isMultiLine = (*all & (std::uint64_t{1} << ATSPI_STATE_MULTI_LINE)) != 0;
        axRole_ = axRoleOfAtspi(static_cast<int>(*atspiRole), isMultiLine);
        return axRole_;
    }

    // One call on the element's object; null on any error, which is then in `error`. An
    // application that let a call time out is not asked again for a while (the error says so):
    // a click's eight reads cost its timeout once, not eight times.
    GVariant* call(const char* interface, const char* method, GVariant* parameters, const char* replyType,
                   GError** error) const {
        if (atspi::silentPeers().isSilent(reference.busName)) {
            if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "%s did not answer a moment ago",
                        reference.busName.c_str());
            return nullptr;
        }
        GError* failure = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, reference.busName.c_str(), reference.path.c_str(), interface, method, parameters,
            replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
            static_cast<int>(callTimeout.count()), nullptr, &failure);
        if (g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
            atspi::silentPeers().noteSilent(reference.busName);
        } else if (reply != nullptr) {
            atspi::silentPeers().noteAnswered(reference.busName);
        }
        if (failure != nullptr) g_propagate_error(error, failure);
        return reply;
    }
    // A property of the Accessible interface, unboxed.
    atspi::Variant property(const char* name, GError** error) const {
        auto reply = atspi::adopt(call("org.freedesktop.DBus.Properties", "Get",
                                       g_variant_new("(ss)", atspi::kAccessible, name), "(v)", error));
        if (!reply) return atspi::adopt(nullptr);
        GVariant* value = nullptr;
        g_variant_get(reply.get(), "(v)", &value);
        return atspi::adopt(value);
    }
    std::optional<std::string> text(const char* method, GError** error) const {
        auto reply = atspi::adopt(call(atspi::kAccessible, method, nullptr, "(s)", error));
        if (!reply) return std::nullopt;
        const gchar* value = nullptr;
        g_variant_get(reply.get(), "(&s)", &value);
        return atspi::nonEmpty(value);
    }
    std::optional<std::string> textProperty(const char* name, GError** error) const {
        auto value = property(name, error);
        if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
        return atspi::nonEmpty(g_variant_get_string(value.get(), nullptr));
    }
    std::optional<std::uint32_t> role(GError** error) const {
        auto reply = atspi::adopt(call(atspi::kAccessible, "GetRole", nullptr, "(u)", error));
        if (!reply) return std::nullopt;
        std::uint32_t role = 0;
        g_variant_get(reply.get(), "(u)", &role);
        return role;
    }
    // The state set, absent on error.
    std::optional<std::uint64_t> states(GError** error) const {
        auto reply = atspi::adopt(call(atspi::kAccessible, "GetState", nullptr, "(au)", error));
        if (!reply) return std::nullopt;
        auto words = atspi::adopt(g_variant_get_child_value(reply.get(), 0));
        std::uint64_t states = 0;
        gsize count = 0;
        const auto* values = static_cast<const std::uint32_t*>(g_variant_get_fixed_array(words.get(), &count, 4));
        if (count > 0) states |= values[0];
        if (count > 1) states |= static_cast<std::uint64_t>(values[1]) << 32;
        return states;
    }
    bool hasState(AtspiStateType state, GError** error) const {
        std::optional<std::uint64_t> all = states(error);
        return all && (*all & (std::uint64_t{1} << state)) != 0;
    }
    std::optional<std::string> objectAttribute(const char* name, GError** error) const {
        auto reply = atspi::adopt(call(atspi::kAccessible, "GetAttributes", nullptr, "(a{ss})", error));
        if (!reply) return std::nullopt;
        auto map = atspi::adopt(g_variant_get_child_value(reply.get(), 0));
        const gchar* value = nullptr;
        if (!g_variant_lookup(map.get(), name, "&s", &value)) return std::nullopt;
        return atspi::nonEmpty(value);
    }

private:
    mutable std::mutex roleMutex_;
    mutable std::optional<AxRole> axRole_;
};

}  // namespace linuxdesktop

#include "Linux/IBusInputSources.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <typeinfo>
#include <utility>

namespace linuxdesktop {

namespace {
constexpr const char* kService = "org.freedesktop.IBus";
constexpr const char* kPath = "/org/freedesktop/IBus";
constexpr const char* kInterface = "org.freedesktop.IBus";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

constexpr std::string_view kIdentifierProperty = "TISPropertyInputSourceID";
constexpr std::string_view kNameProperty = "TISPropertyLocalizedName";
constexpr std::string_view kTypeProperty = "TISPropertyInputSourceType";
constexpr std::string_view kCategoryProperty = "TISPropertyInputSourceCategory";
constexpr std::string_view kLanguagesProperty = "TISPropertyInputSourceLanguages";
constexpr std::string_view kEnabledProperty = "TISPropertyInputSourceIsEnabled";
constexpr std::string_view kSelectCapableProperty = "TISPropertyInputSourceIsSelectCapable";
constexpr std::string_view kEnableCapableProperty = "TISPropertyInputSourceIsEnableCapable";

// What the platform answers for a source it cannot select (paramErr).
constexpr int kCannotSelect = -50;

std::optional<std::string> environment(const char* name) {
    const char* value = g_getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::string readFirstLine(const char* path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

std::string describedError(const GError* error) { return error ? error->message : "no detail"; }

void freeVariant(GVariant* variant) {
    if (variant != nullptr) g_variant_unref(variant);
}
using VariantRef = std::unique_ptr<GVariant, decltype(&freeVariant)>;
VariantRef adopt(GVariant* variant) { return {variant, &freeVariant}; }

std::vector<IBusEngine> enginesOfArray(GVariant* array) {
    std::vector<IBusEngine> engines;
    GVariantIter iter;
    g_variant_iter_init(&iter, array);
    while (GVariant* child = g_variant_iter_next_value(&iter)) {
        if (auto engine = IBusInputSources::engineFromVariant(child)) engines.push_back(std::move(*engine));
        g_variant_unref(child);
    }
    return engines;
}
}  // namespace

// One engine as the agent holds it; whether it was enabled when listed travels with it.
class IBusInputSources::Source final : public platform::InputSource {
public:
    Source(IBusEngine engine, bool isEnabled) : engine(std::move(engine)), isEnabled(isEnabled) {}
    const IBusEngine engine;
    const bool isEnabled;
};

IBusInputSources::IBusInputSources() = default;

IBusInputSources::~IBusInputSources() {
    if (connection_ != nullptr) g_object_unref(connection_);
}

IBusAddressInputs IBusInputSources::addressInputsOfProcess() {
    IBusAddressInputs inputs;
    inputs.ibusAddress = environment("IBUS_ADDRESS");
    inputs.ibusAddressFile = environment("IBUS_ADDRESS_FILE");
    inputs.configHome = environment("XDG_CONFIG_HOME");
    inputs.home = environment("HOME");
    inputs.display = environment("DISPLAY");
    inputs.waylandDisplay = environment("WAYLAND_DISPLAY");
    inputs.machineID = readFirstLine("/var/lib/dbus/machine-id");
    if (inputs.machineID.empty()) inputs.machineID = readFirstLine("/etc/machine-id");
    return inputs;
}

std::optional<std::string> IBusInputSources::addressFilePath(const IBusAddressInputs& inputs) {
    if (inputs.ibusAddressFile) return inputs.ibusAddressFile;
    std::string configHome;
    if (inputs.configHome) {
        configHome = *inputs.configHome;
    } else if (inputs.home) {
        configHome = *inputs.home + "/.config";
    } else {
        return std::nullopt;
    }
    if (inputs.machineID.empty()) return std::nullopt;
    // ibus-daemon names the file after the display it serves: "<host>-<number>" from
    // "host:number.screen", with "unix" for a local display.
    std::string host = "unix";
    std::string number;
    if (inputs.display) {
        const std::string& display = *inputs.display;
        const std::size_t colon = display.rfind(':');
        if (colon == std::string::npos) return std::nullopt;
        if (colon > 0) host = display.substr(0, colon);
        number = display.substr(colon + 1);
        number = number.substr(0, number.find('.'));
    } else if (inputs.waylandDisplay) {
        number = *inputs.waylandDisplay;
    } else {
        return std::nullopt;
    }
    if (number.empty()) return std::nullopt;
    return configHome + "/ibus/bus/" + inputs.machineID + "-" + host + "-" + number;
}

std::optional<std::string> IBusInputSources::addressFromFile(std::string_view fileText) {
    std::istringstream lines{std::string(fileText)};
    std::string line;
    constexpr std::string_view kKey = "IBUS_ADDRESS=";
    while (std::getline(lines, line)) {
        if (line.starts_with('#')) continue;
        if (line.starts_with(kKey) && line.size() > kKey.size()) return line.substr(kKey.size());
    }
    return std::nullopt;
}

std::optional<IBusEngine> IBusInputSources::engineFromVariant(GVariant* description) {
    if (description == nullptr) return std::nullopt;
    if (g_variant_is_of_type(description, G_VARIANT_TYPE_VARIANT)) {
        auto inner = adopt(g_variant_get_variant(description));
        return engineFromVariant(inner.get());
    }
    // ("IBusEngineDesc", attachments, name, longname, description, language, license, author,
    // icon, layout, rank, ...): the serialised form IBus has used since 1.5.
    if (!g_variant_is_of_type(description, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(description) < 10) {
        return std::nullopt;
    }
    auto text = [&](std::size_t index) -> std::optional<std::string> {
        auto child = adopt(g_variant_get_child_value(description, index));
        if (!g_variant_is_of_type(child.get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
        return std::string(g_variant_get_string(child.get(), nullptr));
    };
    auto kind = text(0);
    auto name = text(2);
    if (!kind || *kind != "IBusEngineDesc" || !name || name->empty()) return std::nullopt;
    return IBusEngine{*name, text(3).value_or(""), text(5).value_or(""), text(9).value_or("")};
}

std::optional<platform::Value> IBusInputSources::engineProperty(const IBusEngine& engine, bool isEnabled,
                                                                std::string_view propertyName) {
    if (propertyName == kIdentifierProperty) return platform::Value(engine.name);
    if (propertyName == kNameProperty) {
        if (engine.longName.empty()) return std::nullopt;
        return platform::Value(engine.longName);
    }
    if (propertyName == kTypeProperty) {
        // IBus's keyboard engines are XKB layouts; the others are input methods.
        return platform::Value(engine.name.starts_with("xkb:") ? "TISTypeKeyboardLayout"
                                                               : "TISTypeKeyboardInputMethodWithoutModes");
    }
    if (propertyName == kCategoryProperty) return platform::Value("TISCategoryKeyboardInputSource");
    if (propertyName == kLanguagesProperty) {
        if (engine.language.empty()) return platform::Value(platform::Array{});
        return platform::Value(platform::Array{platform::Value(engine.language)});
    }
    if (propertyName == kEnabledProperty) return platform::Value(isEnabled);
    if (propertyName == kSelectCapableProperty || propertyName == kEnableCapableProperty) {
        return platform::Value(true);
    }
    return std::nullopt;
}

std::optional<std::string> IBusInputSources::probe() {
    IBusAddressInputs inputs = addressInputsOfProcess();
    std::optional<std::string> address = inputs.ibusAddress;
    if (!address) {
        std::optional<std::string> path = addressFilePath(inputs);
        if (!path) return "IBus cannot be found without DISPLAY and a home folder";
        gchar* contents = nullptr;
        if (g_file_get_contents(path->c_str(), &contents, nullptr, nullptr)) {
            address = addressFromFile(contents);
            g_free(contents);
        }
        if (!address) {
            return "IBus is not running for this display (no " + *path +
                   "): install the packages ibus and ibus-libpinyin, then start `ibus-daemon -d`";
        }
    }
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) {
        std::string text =
            "IBus does not answer at " + *address + " (" + describedError(error) + "): start `ibus-daemon -d`";
        g_clear_error(&error);
        return text;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        connection, kService, kPath, kProperties, "Get", g_variant_new("(ss)", kInterface, "ActiveEngines"), nullptr,
        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(callTimeout.count() * 4), nullptr, &error);
    g_object_unref(connection);
    if (reply == nullptr) {
        std::string text = "IBus does not answer (" + describedError(error) + "): restart `ibus-daemon -d -r`";
        g_clear_error(&error);
        return text;
    }
    g_variant_unref(reply);
    return std::nullopt;
}

GDBusConnection* IBusInputSources::connection() {
    if (connection_ != nullptr && !g_dbus_connection_is_closed(connection_)) return connection_;
    if (connection_ != nullptr) {
        lostConnection("the daemon closed its bus", nullptr);
        g_object_unref(connection_);
        connection_ = nullptr;
    }
    IBusAddressInputs inputs = addressInputsOfProcess();
    std::optional<std::string> address = inputs.ibusAddress;
    if (!address) {
        // The daemon writes a new address each time it starts: read it again.
        std::optional<std::string> path = addressFilePath(inputs);
        gchar* contents = nullptr;
        if (path && g_file_get_contents(path->c_str(), &contents, nullptr, nullptr)) {
            address = addressFromFile(contents);
            g_free(contents);
        }
    }
    if (!address) {
        lostConnection("no address file", nullptr);
        return nullptr;
    }
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
        lostConnection("cannot connect", error);
        g_clear_error(&error);
        return nullptr;
    }
    // Ours to close: a daemon that goes away must not end the process.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    if (reportedGone_) {
        reportedGone_ = false;
        std::fprintf(stderr, "IBus is back at %s\n", address->c_str());
    }
    return connection_;
}

void IBusInputSources::lostConnection(const char* what, const GError* error) {
    if (reportedGone_) return;
    reportedGone_ = true;
    std::fprintf(stderr, "IBus is gone (%s: %s); input sources are unavailable until it is back\n", what,
                 describedError(error).c_str());
}

GVariant* IBusInputSources::call(const char* interface, const char* method, GVariant* parameters,
                                 const char* replyType) {
    GDBusConnection* bus = connection();
    if (bus == nullptr) {
        if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
        return nullptr;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kService, kPath, interface, method, parameters, replyType ? G_VARIANT_TYPE(replyType) : nullptr,
        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(callTimeout.count()), nullptr, &error);
    if (reply == nullptr) {
        // A refusal (no global engine, an unknown engine) is an answer; a closed connection or
        // a silent daemon is not.
        const bool isGone = g_dbus_connection_is_closed(bus) ||
                            g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                            g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
                            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
        if (isGone) {
            lostConnection(method, error);
            g_object_unref(connection_);
            connection_ = nullptr;
        }
        g_clear_error(&error);
    }
    return reply;
}

std::optional<std::vector<IBusEngine>> IBusInputSources::activeEngines() {
    auto reply = adopt(call(kProperties, "Get", g_variant_new("(ss)", kInterface, "ActiveEngines"), "(v)"));
    if (!reply) return std::nullopt;
    auto value = adopt(g_variant_get_child_value(reply.get(), 0));
    auto array = adopt(g_variant_get_variant(value.get()));
    if (!g_variant_is_of_type(array.get(), G_VARIANT_TYPE("av"))) return std::nullopt;
    return enginesOfArray(array.get());
}

std::optional<std::vector<IBusEngine>> IBusInputSources::allEngines() {
    auto reply = adopt(call(kProperties, "Get", g_variant_new("(ss)", kInterface, "Engines"), "(v)"));
    if (!reply) return std::nullopt;
    auto value = adopt(g_variant_get_child_value(reply.get(), 0));
    auto array = adopt(g_variant_get_variant(value.get()));
    if (!g_variant_is_of_type(array.get(), G_VARIANT_TYPE("av"))) return std::nullopt;
    return enginesOfArray(array.get());
}

std::optional<std::vector<IBusEngine>> IBusInputSources::enginesByNames(const std::vector<std::string>& names) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const std::string& name : names) g_variant_builder_add(&builder, "s", name.c_str());
    auto reply = adopt(call(kInterface, "GetEnginesByNames", g_variant_new("(as)", &builder), "(av)"));
    if (!reply) return std::nullopt;
    auto array = adopt(g_variant_get_child_value(reply.get(), 0));
    return enginesOfArray(array.get());
}

platform::InputSourceRef IBusInputSources::sourceOf(const IBusEngine& engine, bool isEnabled) {
    return std::make_shared<const Source>(engine, isEnabled);
}

platform::InputSourceRef IBusInputSources::currentKeyboardInputSource() {
    auto reply = adopt(call(kProperties, "Get", g_variant_new("(ss)", kInterface, "GlobalEngine"), "(v)"));
    if (!reply) return nullptr;
    auto value = adopt(g_variant_get_child_value(reply.get(), 0));
    std::optional<IBusEngine> engine = engineFromVariant(value.get());
    if (!engine) return nullptr;
    // The global engine is in use, so it counts as enabled.
    return sourceOf(*engine, true);
}

std::optional<platform::InputSourceList> IBusInputSources::inputSourceList(const platform::Dictionary& filter,
                                                                           bool includeAllInstalled) {
    std::optional<std::vector<IBusEngine>> active = activeEngines();
    if (!active) return std::nullopt;
    // With no list of the user's, every installed engine is usable.
    const bool everyEngineEnabled = active->empty();
    auto isActive = [&](const IBusEngine& engine) {
        return everyEngineEnabled || std::any_of(active->begin(), active->end(),
                                                 [&](const IBusEngine& one) { return one.name == engine.name; });
    };

    std::optional<std::vector<IBusEngine>> candidates;
    const auto identifier = filter.find(kIdentifierProperty);
    if (identifier != filter.end()) {
        // One engine asked for by name: no need for the whole registry (over a thousand).
        std::optional<std::string_view> name = identifier->second.asString();
        if (!name) return platform::InputSourceList{};
        candidates = enginesByNames({std::string(*name)});
    } else if (!includeAllInstalled && !everyEngineEnabled) {
        candidates = std::move(active);
    } else {
        candidates = allEngines();
    }
    if (!candidates) return std::nullopt;

    platform::InputSourceList list;
    for (const IBusEngine& engine : *candidates) {
        const bool isEnabled = isActive(engine);
        if (!includeAllInstalled && !isEnabled) continue;
        const bool matches = std::all_of(filter.begin(), filter.end(), [&](const auto& entry) {
            std::optional<platform::Value> value = engineProperty(engine, isEnabled, entry.first);
            return value && *value == entry.second;
        });
        if (matches) list.push_back(sourceOf(engine, isEnabled));
    }
    return list;
}

int IBusInputSources::selectInputSource(const platform::InputSourceRef& source) {
    const platform::InputSource* given = source.get();
    if (given == nullptr || typeid(*given) != typeid(Source)) return kCannotSelect;
    const auto& engine = static_cast<const Source*>(given)->engine;
    auto reply = adopt(call(kInterface, "SetGlobalEngine", g_variant_new("(s)", engine.name.c_str()), nullptr));
    return reply ? 0 : kCannotSelect;
}

std::optional<platform::Value> IBusInputSources::property(const platform::InputSourceRef& source,
                                                          std::string_view propertyName) {
    const platform::InputSource* given = source.get();
    if (given == nullptr || typeid(*given) != typeid(Source)) return std::nullopt;
    const auto* known = static_cast<const Source*>(given);
    return engineProperty(known->engine, known->isEnabled, propertyName);
}

}  // namespace linuxdesktop

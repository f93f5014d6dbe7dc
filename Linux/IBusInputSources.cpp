#include "Linux/IBusInputSources.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <typeinfo>
#include <utility>

#include "Linux/InputSourceProperties.h"

namespace linuxdesktop {

namespace {
constexpr const char* kService = "org.freedesktop.IBus";
constexpr const char* kPath = "/org/freedesktop/IBus";
constexpr const char* kInterface = "org.freedesktop.IBus";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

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

// The daemon writes the sender of what a client sends as that client's unique name; it speaks
// itself as org.freedesktop.IBus (its own signals) and org.freedesktop.DBus (replies, the
// bus's signals).
namespace {
constexpr const char* kDaemonName = "org.freedesktop.IBus";
constexpr const char* kBusName = "org.freedesktop.DBus";
// Replies lost to a timeout leave their call behind; the oldest go first.
constexpr std::size_t kMaxPending = 32;

bool isFrom(GDBusMessage* message, const char* name) {
    return g_strcmp0(g_dbus_message_get_sender(message), name) == 0;
}

bool isFromDaemon(GDBusMessage* message) {
    const char* sender = g_dbus_message_get_sender(message);
    return sender != nullptr && sender[0] != ':';
}

// The engines of a reply whose one value is an array of descriptions, boxed or not.
std::optional<std::vector<IBusEngine>> enginesOfReply(GVariant* body) {
    if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(body) != 1) {
        return std::nullopt;
    }
    auto value = adopt(g_variant_get_child_value(body, 0));
    while (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_VARIANT)) value = adopt(g_variant_get_variant(value.get()));
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE("av"))) return std::nullopt;
    return enginesOfArray(value.get());
}
}  // namespace

std::optional<IBusEngineCache::Pending> IBusEngineCache::pendingOf(GDBusMessage* call) {
    const char* interface = g_dbus_message_get_interface(call);
    const char* member = g_dbus_message_get_member(call);
    GVariant* body = g_dbus_message_get_body(call);
    if (g_strcmp0(g_dbus_message_get_destination(call), kService) != 0 || body == nullptr) return std::nullopt;
    if (g_strcmp0(interface, kInterface) == 0 && g_strcmp0(member, "GetEnginesByNames") == 0 &&
        g_variant_is_of_type(body, G_VARIANT_TYPE("(as)"))) {
        Pending pending{Ask::enginesByNames, {}};
        auto names = adopt(g_variant_get_child_value(body, 0));
        GVariantIter iter;
        g_variant_iter_init(&iter, names.get());
        const gchar* name = nullptr;
        while (g_variant_iter_next(&iter, "&s", &name)) pending.names.emplace_back(name);
        return pending;
    }
    if (g_strcmp0(interface, kProperties) == 0 && g_strcmp0(member, "Get") == 0 &&
        g_variant_is_of_type(body, G_VARIANT_TYPE("(ss)"))) {
        const gchar* ofInterface = nullptr;
        const gchar* property = nullptr;
        g_variant_get(body, "(&s&s)", &ofInterface, &property);
        if (g_strcmp0(ofInterface, kInterface) != 0) return std::nullopt;
        if (g_strcmp0(property, "GlobalEngine") == 0) return Pending{Ask::globalEngine, {}};
        if (g_strcmp0(property, "ActiveEngines") == 0) return Pending{Ask::activeEngines, {}};
        if (g_strcmp0(property, "Engines") == 0) return Pending{Ask::allEngines, {}};
    }
    return std::nullopt;
}

void IBusEngineCache::note(GDBusMessage* message, bool isIncoming) {
    const GDBusMessageType type = g_dbus_message_get_message_type(message);
    if (!isIncoming) {
        if (type != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return;
        std::optional<Pending> pending = pendingOf(message);
        if (!pending) return;
        std::lock_guard lock(mutex_);
        pending_[g_dbus_message_get_serial(message)] = std::move(*pending);
        if (pending_.size() > kMaxPending) pending_.erase(pending_.begin());
        return;
    }
    GVariant* body = g_dbus_message_get_body(message);
    if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR) {
        // Another client's answer to our call is none of the daemon's: the daemon's may follow.
        if (!isFromDaemon(message)) return;
        std::lock_guard lock(mutex_);
        auto found = pending_.find(g_dbus_message_get_reply_serial(message));
        if (found == pending_.end()) return;
        const Pending pending = std::move(found->second);
        pending_.erase(found);
        if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN) answer(pending, body);
        return;
    }
    if (type != G_DBUS_MESSAGE_TYPE_SIGNAL) return;
    const char* interface = g_dbus_message_get_interface(message);
    const char* member = g_dbus_message_get_member(message);
    const bool isDaemonObject = isFrom(message, kDaemonName) && g_strcmp0(g_dbus_message_get_path(message), kPath) == 0;
    const bool isRegistryChange =
        isDaemonObject && g_strcmp0(interface, kInterface) == 0 && g_strcmp0(member, "RegistryChanged") == 0;
    // A component that comes or goes brings or takes its engines.
    const bool isComponentChange =
        isFrom(message, kBusName) && g_strcmp0(interface, kBusName) == 0 && g_strcmp0(member, "NameOwnerChanged") == 0;
    const bool isPropertyChange =
        isDaemonObject && g_strcmp0(interface, kProperties) == 0 && g_strcmp0(member, "PropertiesChanged") == 0;
    const bool isEngineChange = isDaemonObject && g_strcmp0(interface, kInterface) == 0 &&
                                g_strcmp0(member, "GlobalEngineChanged") == 0 &&
                                g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"));
    std::lock_guard lock(mutex_);
    if (isEngineChange) {
        const gchar* name = nullptr;
        g_variant_get(body, "(&s)", &name);
        globalEngine_ = name;
        return;
    }
    if (isRegistryChange || isComponentChange) {
        forgetEngines();
        // A daemon that went may come back with another engine.
        if (isComponentChange) globalEngine_.reset();
    } else if (isPropertyChange) {
        activeEngines_.reset();
    }
}

void IBusEngineCache::answer(const Pending& pending, GVariant* body) {
    switch (pending.ask) {
        case Ask::globalEngine: {
            if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(v)"))) return;
            auto value = adopt(g_variant_get_child_value(body, 0));
            if (std::optional<IBusEngine> engine = IBusInputSources::engineFromVariant(value.get())) {
                globalEngine_ = engine->name;
            }
            return;
        }
        case Ask::activeEngines:
        case Ask::allEngines:
        case Ask::enginesByNames: {
            std::optional<std::vector<IBusEngine>> engines = enginesOfReply(body);
            if (!engines) return;
            for (const IBusEngine& engine : *engines) descriptions_[engine.name] = engine;
            if (pending.ask == Ask::enginesByNames) {
                // The names IBus did not answer are not installed.
                for (const std::string& name : pending.names) descriptions_.try_emplace(name, std::nullopt);
            } else {
                auto list = std::make_shared<const std::vector<IBusEngine>>(std::move(*engines));
                (pending.ask == Ask::activeEngines ? activeEngines_ : allEngines_) = std::move(list);
            }
            return;
        }
    }
}

void IBusEngineCache::forgetEngines() {
    descriptions_.clear();
    activeEngines_.reset();
    allEngines_.reset();
}

std::optional<std::optional<IBusEngine>> IBusEngineCache::description(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto found = descriptions_.find(name);
    if (found == descriptions_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> IBusEngineCache::heardGlobalEngine() const {
    std::lock_guard lock(mutex_);
    return globalEngine_;
}

std::shared_ptr<const std::vector<IBusEngine>> IBusEngineCache::activeEngines() const {
    std::lock_guard lock(mutex_);
    return activeEngines_;
}

std::shared_ptr<const std::vector<IBusEngine>> IBusEngineCache::allEngines() const {
    std::lock_guard lock(mutex_);
    return allEngines_;
}

// One engine as the agent holds it; whether it was enabled when listed travels with it.
class IBusInputSources::Source final : public platform::InputSource {
public:
    Source(IBusEngine engine, bool isEnabled) : engine(std::move(engine)), isEnabled(isEnabled) {}
    const IBusEngine engine;
    const bool isEnabled;
};

IBusInputSources::IBusInputSources() = default;

IBusInputSources::~IBusInputSources() { dropConnection(); }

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
    // IBus's keyboard engines are XKB layouts ("xkb:us::eng"); the others are input methods.
    return inputMethodProperty(
        {engine.name, engine.longName, engine.language, engine.name.starts_with("xkb:"), isEnabled}, propertyName);
}

std::optional<std::string> IBusInputSources::addressOfFile(const IBusAddressInputs& inputs) {
    std::optional<std::string> path = addressFilePath(inputs);
    gchar* contents = nullptr;
    if (!path || !g_file_get_contents(path->c_str(), &contents, nullptr, nullptr)) return std::nullopt;
    std::optional<std::string> address = addressFromFile(contents);
    g_free(contents);
    return address;
}

GDBusConnection* IBusInputSources::openBus(const IBusAddressInputs& inputs, std::string& address, GError** error) {
    // IBUS_ADDRESS first; a daemon restarted since it was exported wrote its new address in the
    // file, as it does each time it starts.
    std::vector<std::string> candidates;
    if (inputs.ibusAddress) candidates.push_back(*inputs.ibusAddress);
    if (std::optional<std::string> written = addressOfFile(inputs); written && written != inputs.ibusAddress) {
        candidates.push_back(*written);
    }
    for (const std::string& candidate : candidates) {
        g_clear_error(error);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            candidate.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, error);
        address = candidate;
        if (bus != nullptr) return bus;
    }
    return nullptr;
}

std::optional<std::string> IBusInputSources::probe() {
    IBusAddressInputs inputs = addressInputsOfProcess();
    if (!inputs.ibusAddress && !addressOfFile(inputs)) {
        std::optional<std::string> path = addressFilePath(inputs);
        if (!path) return "IBus cannot be found without DISPLAY and a home folder";
        return "IBus is not running for this display (no " + *path +
               "): install the packages ibus and ibus-libpinyin, then start `ibus-daemon -d`";
    }
    GError* error = nullptr;
    std::string address;
    GDBusConnection* connection = openBus(inputs, address, &error);
    if (connection == nullptr) {
        std::string text =
            "IBus does not answer at " + address + " (" + describedError(error) + "): start `ibus-daemon -d`";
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
        dropConnection();
    }
    const IBusAddressInputs inputs = addressInputsOfProcess();
    if (!inputs.ibusAddress && !addressOfFile(inputs)) {
        lostConnection("no address file", nullptr);
        return nullptr;
    }
    GError* error = nullptr;
    std::string address;
    connection_ = openBus(inputs, address, &error);
    if (connection_ == nullptr) {
        lostConnection("cannot connect", error);
        g_clear_error(&error);
        return nullptr;
    }
    // Ours to close: a daemon that goes away must not end the process.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    if (!listen(connection_, &error)) {
        lostConnection("AddMatch", error);
        g_clear_error(&error);
        dropConnection();
        return nullptr;
    }
    if (reportedGone_) {
        reportedGone_ = false;
        std::fprintf(stderr, "IBus is back at %s\n", address.c_str());
    }
    return connection_;
}

bool IBusInputSources::listen(GDBusConnection* bus, GError** error) {
    // Nothing kept from an earlier connection: a restarted daemon is read afresh.
    cache_ = std::make_shared<IBusEngineCache>();
    g_dbus_connection_add_filter(
        bus,
        [](GDBusConnection*, GDBusMessage* message, gboolean isIncoming, gpointer cache) -> GDBusMessage* {
            (*static_cast<std::shared_ptr<IBusEngineCache>*>(cache))->note(message, isIncoming != FALSE);
            return message;
        },
        new std::shared_ptr<IBusEngineCache>(cache_),
        [](gpointer cache) { delete static_cast<std::shared_ptr<IBusEngineCache>*>(cache); });
    // The filter is in place before the rules: no change can slip between them and a first read.
    constexpr const char* kRules[] = {
        ("type='signal',sender='org.freedesktop.IBus',path='/org/freedesktop/IBus',interface='org.freedesktop.IBus',"
         "member='RegistryChanged'"),
        ("type='signal',sender='org.freedesktop.IBus',path='/org/freedesktop/IBus',"
         "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'"),
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged'",
        ("type='signal',sender='org.freedesktop.IBus',path='/org/freedesktop/IBus',interface='org.freedesktop.IBus',"
         "member='GlobalEngineChanged'"),
    };
    for (const char* rule : kRules) {
        GVariant* reply = g_dbus_connection_call_sync(bus, kBusName, "/org/freedesktop/DBus", kBusName, "AddMatch",
                                                      g_variant_new("(s)", rule), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                      static_cast<int>(callTimeout.count()), nullptr, error);
        if (reply == nullptr) return false;
        g_variant_unref(reply);
    }
    return true;
}

void IBusInputSources::dropConnection() {
    if (connection_ != nullptr) g_object_unref(connection_);
    connection_ = nullptr;
    cache_.reset();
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
            dropConnection();
        }
        g_clear_error(&error);
    }
    return reply;
}

IBusInputSources::EngineList IBusInputSources::activeEngines() {
    if (connection() == nullptr) return nullptr;
    if (EngineList known = cache_->activeEngines()) return known;
    auto reply = adopt(call(kProperties, "Get", g_variant_new("(ss)", kInterface, "ActiveEngines"), "(v)"));
    if (!reply) return nullptr;
    std::optional<std::vector<IBusEngine>> engines = enginesOfReply(reply.get());
    if (!engines) return nullptr;
    return std::make_shared<const std::vector<IBusEngine>>(std::move(*engines));
}

IBusInputSources::EngineList IBusInputSources::allEngines() {
    if (connection() == nullptr) return nullptr;
    if (EngineList known = cache_->allEngines()) return known;
    auto reply = adopt(call(kProperties, "Get", g_variant_new("(ss)", kInterface, "Engines"), "(v)"));
    if (!reply) return nullptr;
    std::optional<std::vector<IBusEngine>> engines = enginesOfReply(reply.get());
    if (!engines) return nullptr;
    return std::make_shared<const std::vector<IBusEngine>>(std::move(*engines));
}

std::optional<std::optional<IBusEngine>> IBusInputSources::engineNamed(const std::string& name) {
    if (connection() == nullptr) return std::nullopt;
    if (auto known = cache_->description(name)) return known;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&builder, "s", name.c_str());
    auto reply = adopt(call(kInterface, "GetEnginesByNames", g_variant_new("(as)", &builder), "(av)"));
    if (!reply) return std::nullopt;
    std::optional<std::vector<IBusEngine>> engines = enginesOfReply(reply.get());
    if (!engines) return std::nullopt;
    for (IBusEngine& engine : *engines) {
        if (engine.name == name) return std::optional<IBusEngine>(std::move(engine));
    }
    return std::optional<IBusEngine>();
}

platform::InputSourceRef IBusInputSources::sourceOf(const IBusEngine& engine, bool isEnabled) {
    return std::make_shared<const Source>(engine, isEnabled);
}

platform::InputSourceRef IBusInputSources::currentKeyboardInputSource() {
    if (connection() == nullptr) return nullptr;
    if (cachedReadHandler_ && cachedReadHandler_()) {
        if (std::optional<std::string> heard = cache_->heardGlobalEngine()) {
            if (std::optional<std::optional<IBusEngine>> known = cache_->description(*heard); known && *known) {
                return sourceOf(**known, true);
            }
        }
    }
    // Asked each time: a kept engine could be one the daemon has left already, its word of the
    // switch not read yet, and a key decided against it would be forced wrongly or not at all.
    auto reply = adopt(call(kProperties, "Get", g_variant_new("(ss)", kInterface, "GlobalEngine"), "(v)"));
    if (!reply) return nullptr;
    auto value = adopt(g_variant_get_child_value(reply.get(), 0));
    std::optional<IBusEngine> engine = engineFromVariant(value.get());
    if (!engine) return nullptr;
    return sourceOf(*engine, true);
}

std::optional<platform::InputSourceList> IBusInputSources::inputSourceList(const platform::Dictionary& filter,
                                                                           bool includeAllInstalled) {
    const EngineList active = activeEngines();
    if (!active) return std::nullopt;
    // With no list of the user's, every installed engine is usable.
    const bool everyEngineEnabled = active->empty();
    auto isActive = [&](const IBusEngine& engine) {
        return everyEngineEnabled || std::any_of(active->begin(), active->end(),
                                                 [&](const IBusEngine& one) { return one.name == engine.name; });
    };

    EngineList candidates;
    const auto identifier = filter.find(kInputSourceIDProperty);
    if (identifier != filter.end()) {
        // One engine asked for by name: no need for the whole registry (over a thousand).
        std::optional<std::string_view> name = identifier->second.asString();
        if (!name) return platform::InputSourceList{};
        std::optional<std::optional<IBusEngine>> engine = engineNamed(std::string(*name));
        if (!engine) return std::nullopt;
        if (!*engine) return platform::InputSourceList{};
        candidates = std::make_shared<const std::vector<IBusEngine>>(1, std::move(**engine));
    } else if (!includeAllInstalled && !everyEngineEnabled) {
        candidates = active;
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

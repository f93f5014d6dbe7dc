#include "Linux/IBusInputSources.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <typeinfo>
#include <utility>

namespace linuxdesktop {

namespace {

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

void freeVariant(GVariant* variant) {
    if (variant != nullptr) g_variant_unref(variant);
}
using VariantRef = std::unique_ptr<GVariant, decltype(&freeVariant)>;
VariantRef adopt(GVariant* variant) { return {variant, &freeVariant}; }

// The bus daemon's own name: IBus's bus answers AddMatch as any bus does.
constexpr const char* kBusName = "org.freedesktop.DBus";
// A daemon gone is looked for again at most this often.
constexpr auto kRetryEvery = std::chrono::milliseconds(500);
}  // namespace

// One engine as the agent holds it; whether it was enabled when listed travels with it.
class IBusInputSources::Source final : public platform::InputSource {
public:
    Source(IBusEngine engine, bool isEnabled) : engine(std::move(engine)), isEnabled(isEnabled) {}
    const IBusEngine engine;
    const bool isEnabled;
};

IBusInputSources::IBusInputSources(BusRef bus) { serve(std::move(bus)); }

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

std::optional<platform::Value> IBusInputSources::engineProperty(const IBusEngine& engine, bool isEnabled,
                                                                std::string_view propertyName) {
    if (propertyName == platform::inputsource::identifier) return platform::Value(engine.name);
    if (propertyName == platform::inputsource::localizedName) {
        if (engine.longName.empty()) return std::nullopt;
        return platform::Value(engine.longName);
    }
    if (propertyName == platform::inputsource::type) {
        // IBus's keyboard engines are XKB layouts; the others are input methods.
        return platform::Value(std::string(engine.name.starts_with("xkb:") ? platform::inputsource::typeKeyboardLayout
                                                                           : platform::inputsource::typeInputMethod));
    }
    if (propertyName == platform::inputsource::category)
        return platform::Value(std::string(platform::inputsource::categoryKeyboard));
    if (propertyName == platform::inputsource::languages) {
        if (engine.language.empty()) return platform::Value(platform::Array{});
        return platform::Value(platform::Array{platform::Value(engine.language)});
    }
    if (propertyName == platform::inputsource::isEnabled) return platform::Value(isEnabled);
    if (propertyName == platform::inputsource::isSelectCapable ||
        propertyName == platform::inputsource::isEnableCapable) {
        return platform::Value(true);
    }
    return std::nullopt;
}

std::optional<std::string> IBusInputSources::addressOfFile(const IBusAddressInputs& inputs) {
    std::optional<std::string> path = addressFilePath(inputs);
    gchar* contents = nullptr;
    if (!path || !g_file_get_contents(path->c_str(), &contents, nullptr, nullptr)) return std::nullopt;
    std::optional<std::string> address = addressFromFile(contents);
    g_free(contents);
    return address;
}

std::vector<std::string> IBusInputSources::candidateAddresses(const IBusAddressInputs& inputs) {
    std::vector<std::string> candidates;
    if (inputs.ibusAddress) candidates.push_back(*inputs.ibusAddress);
    if (std::optional<std::string> written = addressOfFile(inputs); written && written != inputs.ibusAddress) {
        candidates.push_back(*written);
    }
    return candidates;
}

Result<std::unique_ptr<IBusInputSources>> IBusInputSources::connect(std::chrono::milliseconds deadline) {
    const IBusAddressInputs inputs = addressInputsOfProcess();
    const std::vector<std::string> candidates = candidateAddresses(inputs);
    if (candidates.empty()) {
        std::optional<std::string> path = addressFilePath(inputs);
        if (!path) return services::noInputMethod("IBus cannot be found without DISPLAY and a home folder");
        return services::noInputMethod("it does not run for this display (no " + *path + ")");
    }
    std::optional<Problem> first;
    for (const std::string& address : candidates) {
        Result<BusRef> bus = openBusWithin(address, deadline);
        if (bus) return std::make_unique<IBusInputSources>(std::move(bus.value()));
        if (!first) first = bus.problem();
    }
    return services::noInputMethod(first->failed);
}

void IBusInputSources::serve(BusRef bus) {
    connection_ = bus.release();
    // Nothing kept from an earlier connection: a restarted daemon is read afresh.
    cache_ = std::make_shared<IBusEngineCache>();
    g_dbus_connection_add_filter(
        connection_,
        [](GDBusConnection*, GDBusMessage* message, gboolean isIncoming, gpointer cache) -> GDBusMessage* {
            (*static_cast<std::shared_ptr<IBusEngineCache>*>(cache))->note(message, isIncoming != FALSE);
            return message;
        },
        new std::shared_ptr<IBusEngineCache>(cache_),
        [](gpointer cache) { delete static_cast<std::shared_ptr<IBusEngineCache>*>(cache); });
    // A daemon that exits closes the bus: a new one is looked for at once.
    closedHandler_ = g_signal_connect(connection_, "closed",
                                      G_CALLBACK(+[](GDBusConnection*, gboolean, GError* error, gpointer self) {
                                          auto& sources = *static_cast<IBusInputSources*>(self);
                                          sources.lostConnection("the daemon closed its bus", error);
                                          sources.dropConnection();
                                          sources.reconnect();
                                      }),
                                      this);
    // The filter is in place before the rules: no change can slip between them and a first read.
    // Sent without waiting: the daemon handles them before any later call of ours.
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
        g_dbus_connection_call(connection_, kBusName, "/org/freedesktop/DBus", kBusName, "AddMatch",
                               g_variant_new("(s)", rule), nullptr, G_DBUS_CALL_FLAGS_NONE,
                               static_cast<int>(callTimeout.count()), nullptr, nullptr, nullptr);
    }
}

GDBusConnection* IBusInputSources::connection() {
    if (connection_ != nullptr && !g_dbus_connection_is_closed(connection_)) return connection_;
    if (connection_ != nullptr) {
        lostConnection("the daemon closed its bus", nullptr);
        dropConnection();
    }
    if (std::chrono::steady_clock::now() - lastAttempt_ >= kRetryEvery) reconnect();
    return nullptr;
}

void IBusInputSources::reconnect() {
    if (opening_ != nullptr || connection_ != nullptr) return;
    lastAttempt_ = std::chrono::steady_clock::now();
    std::vector<std::string> candidates = candidateAddresses(addressInputsOfProcess());
    if (candidates.empty()) {
        lostConnection("no address file", nullptr);
        return;
    }
    tryAddress(std::move(candidates), 0, "");
}

void IBusInputSources::tryAddress(std::vector<std::string> candidates, std::size_t index, std::string firstFailure) {
    // Answers come on the main context, as every use of this object.
    g_main_context_push_thread_default(g_main_context_default());
    const std::string address = candidates[index];
    opening_ =
        openBus(address, connectDeadline,
                [this, candidates = std::move(candidates), index, firstFailure](Result<BusRef> bus) mutable {
                    opening_.reset();
                    if (bus) {
                        serve(std::move(bus.value()));
                        if (reportedGone_) {
                            reportedGone_ = false;
                            std::fprintf(stderr, "vanekey-agent: IBus is back at %s\n", candidates[index].c_str());
                        }
                        return;
                    }
                    if (firstFailure.empty()) firstFailure = bus.problem().failed;
                    if (index + 1 < candidates.size()) {
                        tryAddress(std::move(candidates), index + 1, std::move(firstFailure));
                        return;
                    }
                    lostConnection(firstFailure.c_str(), nullptr);
                });
    g_main_context_pop_thread_default(g_main_context_default());
}

void IBusInputSources::dropConnection() {
    if (connection_ != nullptr) {
        if (closedHandler_ != 0) g_signal_handler_disconnect(connection_, closedHandler_);
        g_object_unref(connection_);
    }
    closedHandler_ = 0;
    connection_ = nullptr;
    cache_.reset();
}

void IBusInputSources::lostConnection(const char* what, const GError* error) {
    if (reportedGone_) return;
    reportedGone_ = true;
    std::string detail = what;
    if (error != nullptr) detail += std::string(": ") + error->message;
    std::fprintf(stderr, "vanekey-agent: IBus is gone (%s); input sources are unavailable until it is back\n",
                 detail.c_str());
}

GVariant* IBusInputSources::call(const char* interface, const char* method, GVariant* parameters,
                                 const char* replyType) {
    GDBusConnection* bus = connection();
    if (bus == nullptr) {
        if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
        return nullptr;
    }
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, ibus::kService, ibus::kPath, interface, method, parameters,
                                    replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                    static_cast<int>(callTimeout.count()), nullptr, &error);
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
    auto reply = adopt(call(ibus::kProperties, "Get", g_variant_new("(ss)", ibus::kInterface, "ActiveEngines"), "(v)"));
    if (!reply) return nullptr;
    std::optional<std::vector<IBusEngine>> engines = enginesOfReply(reply.get());
    if (!engines) return nullptr;
    return std::make_shared<const std::vector<IBusEngine>>(std::move(*engines));
}

IBusInputSources::EngineList IBusInputSources::allEngines() {
    if (connection() == nullptr) return nullptr;
    if (EngineList known = cache_->allEngines()) return known;
    auto reply = adopt(call(ibus::kProperties, "Get", g_variant_new("(ss)", ibus::kInterface, "Engines"), "(v)"));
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
    auto reply = adopt(call(ibus::kInterface, "GetEnginesByNames", g_variant_new("(as)", &builder), "(av)"));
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
    auto reply = adopt(call(ibus::kProperties, "Get", g_variant_new("(ss)", ibus::kInterface, "GlobalEngine"), "(v)"));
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
    const auto identifier = filter.find(platform::inputsource::identifier);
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
    // The engine being left, as the daemon last said (the agent has just asked for it).
    std::optional<std::string> leaving = cache_ ? cache_->heardGlobalEngine() : std::nullopt;
    auto reply = adopt(call(ibus::kInterface, "SetGlobalEngine", g_variant_new("(s)", engine.name.c_str()), nullptr));
    if (!reply) return kCannotSelect;
    if (note_) {
        if (engine.name != plainLayoutID_) {
            note_->clear();
        } else if (leaving && *leaving != plainLayoutID_) {
            note_->keep(*leaving);
        }
    }
    return 0;
}

std::optional<std::string> IBusInputSources::giveBackSetAsideEngine() {
    if (!note_) return std::nullopt;
    std::optional<std::string> noted = note_->take();
    if (!noted) return std::nullopt;
    // The user (or a rule) chose another engine since: that choice stands.
    platform::InputSourceRef current = currentKeyboardInputSource();
    if (!current || static_cast<const Source&>(*current).engine.name != plainLayoutID_) return std::nullopt;
    auto named = inputSourceList(
        platform::Dictionary{{std::string(platform::inputsource::identifier), platform::Value(*noted)}}, true);
    if (!named || named->empty() || selectInputSource(named->front()) != 0) return std::nullopt;
    return noted;
}

void IBusInputSources::endSetAside() {
    if (!note_) return;
    note_->clear();
    note_->flush();
}

std::optional<platform::Value> IBusInputSources::property(const platform::InputSourceRef& source,
                                                          std::string_view propertyName) {
    const platform::InputSource* given = source.get();
    if (given == nullptr || typeid(*given) != typeid(Source)) return std::nullopt;
    const auto* known = static_cast<const Source*>(given);
    return engineProperty(known->engine, known->isEnabled, propertyName);
}

}  // namespace linuxdesktop

#include "Linux/Fcitx5InputSources.h"

#include <algorithm>
#include <cstdio>
#include <typeinfo>
#include <utility>

#include "Linux/InputSourceProperties.h"

namespace linuxdesktop {

namespace {
constexpr const char* kPath = "/controller";
constexpr const char* kController = "org.fcitx.Fcitx.Controller1";
constexpr const char* kBusName = "org.freedesktop.DBus";

// What the platform answers for a source it cannot select (paramErr).
constexpr int kCannotSelect = -50;
// A controller that did not answer in time is left alone this long before it is asked again:
// one silent fcitx5 costs one deadline, not one a key.
constexpr std::chrono::seconds kSilenceRetry{2};

std::string describedError(const GError* error) { return error ? error->message : "no detail"; }

void freeVariant(GVariant* variant) {
    if (variant != nullptr) g_variant_unref(variant);
}
using VariantRef = std::unique_ptr<GVariant, decltype(&freeVariant)>;
VariantRef adopt(GVariant* variant) { return {variant, &freeVariant}; }

void sink(GVariant* parameters) {
    if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
}

bool isGoneError(const GError* error) {
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
}
}  // namespace

// One method as the agent holds it; whether it was in the group when listed travels with it.
class Fcitx5InputSources::Source final : public platform::InputSource {
public:
    Source(Fcitx5Method method, bool isEnabled) : method(std::move(method)), isEnabled(isEnabled) {}
    const Fcitx5Method method;
    const bool isEnabled;
};

// A field as the accessibility focus names it.
struct Fcitx5InputSources::Field {
    std::string element;
};

Fcitx5InputSources::Fcitx5InputSources(std::function<GDBusConnection*()> sessionBus)
    : sessionBus_(std::move(sessionBus)) {}

Fcitx5InputSources::~Fcitx5InputSources() {
    if (owedWatch_ != 0) g_source_remove(owedWatch_);
    if (nameWatch_ != 0) g_bus_unwatch_name(nameWatch_);
    if (groupsSignal_ != 0 && watched_ != nullptr) g_dbus_connection_signal_unsubscribe(watched_, groupsSignal_);
    if (watched_ != nullptr) g_object_unref(watched_);
}

std::optional<std::string> Fcitx5InputSources::probe(GDBusConnection* bus) {
    if (bus == nullptr) return "fcitx5 cannot be reached without the session bus";
    GError* error = nullptr;
    auto owned = adopt(g_dbus_connection_call_sync(
        bus, kBusName, "/org/freedesktop/DBus", kBusName, "NameHasOwner", g_variant_new("(s)", serviceName),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, static_cast<int>(callTimeout.count() * 4), nullptr, &error));
    if (!owned) {
        std::string text = "the session bus does not answer (" + describedError(error) + ")";
        g_clear_error(&error);
        return text;
    }
    gboolean hasOwner = FALSE;
    g_variant_get(owned.get(), "(b)", &hasOwner);
    if (hasOwner == FALSE) {
        return std::string("fcitx5 is not running in this session (nobody owns ") + serviceName +
               "): install the packages fcitx5, fcitx5-chinese-addons and fcitx5-module-dbus, then start `fcitx5 -d`";
    }
    auto group = adopt(g_dbus_connection_call_sync(bus, serviceName, kPath, kController, "CurrentInputMethodGroup",
                                                   nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                   static_cast<int>(callTimeout.count() * 4), nullptr, &error));
    if (!group) {
        std::string text = "fcitx5 does not answer (" + describedError(error) + "): restart it with `fcitx5 -r -d`";
        g_clear_error(&error);
        return text;
    }
    return std::nullopt;
}

GDBusConnection* Fcitx5InputSources::bus() {
    GDBusConnection* bus = sessionBus_ ? sessionBus_() : nullptr;
    if (bus != nullptr && bus != watched_) watch(bus);
    return bus;
}

void Fcitx5InputSources::watch(GDBusConnection* bus) {
    if (nameWatch_ != 0) g_bus_unwatch_name(nameWatch_);
    if (groupsSignal_ != 0 && watched_ != nullptr) g_dbus_connection_signal_unsubscribe(watched_, groupsSignal_);
    if (watched_ != nullptr) g_object_unref(watched_);
    watched_ = G_DBUS_CONNECTION(g_object_ref(bus));
    isPresent_.reset();
    // Both on the main context: the watch's first answer comes from the bus, after the calls
    // this turn of the loop may make, which find out for themselves.
    nameWatch_ = g_bus_watch_name_on_connection(
        bus, serviceName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
            static_cast<Fcitx5InputSources*>(self)->appeared(owner);
        },
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<Fcitx5InputSources*>(self)->vanished(); }, this,
        nullptr);
    groupsSignal_ = g_dbus_connection_signal_subscribe(
        bus, serviceName, kController, "InputMethodGroupsChanged", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer self) {
            static_cast<Fcitx5InputSources*>(self)->methods_.reset();
        },
        this, nullptr);
}

void Fcitx5InputSources::appeared(const std::string& owner) {
    // Another instance, perhaps with other methods: read afresh. The watch's first word names
    // the instance the calls before it reached, whose methods stay.
    const bool isAnother = !owner_.empty() && owner_ != owner;
    owner_ = owner;
    isPresent_ = true;
    silentUntil_.reset();
    reportedSilent_ = false;
    if (isAnother || reportedGone_) forget();
    if (reportedGone_) {
        reportedGone_ = false;
        std::fprintf(stderr, "fcitx5 is back\n");
    }
}

void Fcitx5InputSources::vanished() {
    const bool wasPresent = isPresent_ != false;
    isPresent_ = false;
    forget();
    if (wasPresent) lost("its name left the session bus", nullptr);
}

void Fcitx5InputSources::forget() {
    // The fields of an instance that went are gone with it.
    methods_.reset();
    lastKnown_.reset();
    // Its watch ends itself at its next look.
    owed_.reset();
}

void Fcitx5InputSources::lost(const char* what, const GError* error) {
    if (reportedGone_) return;
    reportedGone_ = true;
    std::fprintf(stderr, "fcitx5 is gone (%s: %s); input sources are unavailable until it is back\n", what,
                 describedError(error).c_str());
}

GVariant* Fcitx5InputSources::call(const char* method, GVariant* parameters, const char* replyType) {
    GDBusConnection* connection = bus();
    const bool isSilent = silentUntil_ && std::chrono::steady_clock::now() < *silentUntil_;
    if (connection == nullptr || isPresent_ == false || isSilent) {
        sink(parameters);
        return nullptr;
    }
    GError* error = nullptr;
    // No auto-start: with none running, a plain call would have the bus start a second fcitx5
    // beside the user's own setup.
    GVariant* reply =
        g_dbus_connection_call_sync(connection, serviceName, kPath, kController, method, parameters,
                                    replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                    static_cast<int>(callTimeout.count()), nullptr, &error);
    if (reply == nullptr) {
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
            // Still there, busy (loading an input method's data, say): not gone, but not asked
            // again for a moment, so that one slow fcitx5 costs one deadline and not one a key.
            silentUntil_ = std::chrono::steady_clock::now() + kSilenceRetry;
            if (!reportedSilent_) {
                reportedSilent_ = true;
                std::fprintf(stderr, "fcitx5 does not answer in time (%s: %s); asked again in %lld s\n", method,
                             describedError(error).c_str(), static_cast<long long>(kSilenceRetry.count()));
            }
        } else if (isGoneError(error)) {
            forget();
            lost(method, error);
        }
        g_clear_error(&error);
        return nullptr;
    }
    if (reportedSilent_) {
        reportedSilent_ = false;
        std::fprintf(stderr, "fcitx5 answers again\n");
    }
    return reply;
}

std::optional<std::vector<Fcitx5Method>> Fcitx5InputSources::methodsOfReply(GVariant* reply) {
    if (reply == nullptr || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(a(ssssssb))"))) return std::nullopt;
    std::vector<Fcitx5Method> methods;
    auto array = adopt(g_variant_get_child_value(reply, 0));
    GVariantIter iter;
    g_variant_iter_init(&iter, array.get());
    const gchar* name = nullptr;
    const gchar* label = nullptr;
    const gchar* language = nullptr;
    // (unique name, name, native name, icon, label, language code, configurable)
    while (
        g_variant_iter_next(&iter, "(&s&s&s&s&s&sb)", &name, &label, nullptr, nullptr, nullptr, &language, nullptr)) {
        if (*name != '\0') methods.push_back(Fcitx5Method{name, label, language});
    }
    return methods;
}

std::optional<std::vector<std::string>> Fcitx5InputSources::groupOfReply(GVariant* reply) {
    if (reply == nullptr || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(sa(ss))"))) return std::nullopt;
    std::vector<std::string> names;
    auto items = adopt(g_variant_get_child_value(reply, 1));
    GVariantIter iter;
    g_variant_iter_init(&iter, items.get());
    const gchar* name = nullptr;
    // (method, the layout it types with when it is not the group's)
    while (g_variant_iter_next(&iter, "(&s&s)", &name, nullptr)) {
        if (*name != '\0') names.emplace_back(name);
    }
    return names;
}

std::shared_ptr<const Fcitx5Methods> Fcitx5InputSources::methods() {
    if (methods_) return methods_;
    auto installed = adopt(call("AvailableInputMethods", nullptr, "(a(ssssssb))"));
    if (!installed) return nullptr;
    auto groupName = adopt(call("CurrentInputMethodGroup", nullptr, "(s)"));
    if (!groupName) return nullptr;
    const gchar* name = nullptr;
    g_variant_get(groupName.get(), "(&s)", &name);
    auto group = adopt(call("InputMethodGroupInfo", g_variant_new("(s)", name), "(sa(ss))"));
    std::optional<std::vector<Fcitx5Method>> all = methodsOfReply(installed.get());
    std::optional<std::vector<std::string>> members = groupOfReply(group.get());
    if (!all || !members) return nullptr;
    auto known = std::make_shared<Fcitx5Methods>();
    known->installed = std::move(*all);
    known->group = std::move(*members);
    // A switch of group by fcitx5's own keys says nothing to other processes; the group read
    // here is kept until the groups change or fcitx5 restarts.
    methods_ = std::move(known);
    return methods_;
}

const Fcitx5Method* Fcitx5InputSources::methodNamed(const Fcitx5Methods& methods, std::string_view name) const {
    auto found = std::find_if(methods.installed.begin(), methods.installed.end(),
                              [&](const Fcitx5Method& method) { return method.name == name; });
    return found == methods.installed.end() ? nullptr : &*found;
}

bool Fcitx5InputSources::isInGroup(const Fcitx5Methods& methods, std::string_view name) const {
    return std::find(methods.group.begin(), methods.group.end(), name) != methods.group.end();
}

platform::InputSourceRef Fcitx5InputSources::sourceOf(const Fcitx5Method& method, bool isEnabled) {
    return std::make_shared<const Source>(method, isEnabled);
}

platform::InputSourceRef Fcitx5InputSources::currentKeyboardInputSource() {
    std::string name;
    if (cachedReadHandler_ && lastKnown_ && cachedReadHandler_()) {
        name = *lastKnown_;
    } else {
        // Back in the field owed a restore: the key this read decides meets it restored.
        if (isOwedFieldFocused() && settleOwed() && owedWatch_ != 0) {
            g_source_remove(owedWatch_);
            owedWatch_ = 0;
        }
        auto reply = adopt(call("CurrentInputMethod", nullptr, "(s)"));
        if (!reply) return nullptr;
        const gchar* current = nullptr;
        g_variant_get(reply.get(), "(&s)", &current);
        name = current;
    }
    // No field has the focus: fcitx5 has no method of its own outside one.
    if (name.empty()) {
        lastKnown_.reset();
        return nullptr;
    }
    lastKnown_ = name;
    const std::shared_ptr<const Fcitx5Methods> known = methods();
    const Fcitx5Method* method = known ? methodNamed(*known, name) : nullptr;
    if (method == nullptr) return sourceOf(Fcitx5Method{name, name, ""}, true);
    return sourceOf(*method, isInGroup(*known, name));
}

std::optional<platform::InputSourceList> Fcitx5InputSources::inputSourceList(const platform::Dictionary& filter,
                                                                             bool includeAllInstalled) {
    std::shared_ptr<const Fcitx5Methods> known = methods();
    if (!known) return std::nullopt;
    const auto identifier = filter.find(kInputSourceIDProperty);
    std::optional<std::string_view> wanted;
    if (identifier != filter.end()) {
        wanted = identifier->second.asString();
        if (!wanted) return platform::InputSourceList{};
        if (methodNamed(*known, *wanted) == nullptr) {
            // A method installed since the list was read (fcitx5 says nothing of new add-ons).
            methods_.reset();
            known = methods();
            if (!known) return std::nullopt;
        }
    }
    platform::InputSourceList list;
    auto consider = [&](const Fcitx5Method& method, bool isEnabled) {
        if (wanted && method.name != *wanted) return;
        if (!includeAllInstalled && !isEnabled) return;
        const bool matches = std::all_of(filter.begin(), filter.end(), [&](const auto& entry) {
            std::optional<platform::Value> value = methodProperty(method, isEnabled, entry.first);
            return value && *value == entry.second;
        });
        if (matches) list.push_back(sourceOf(method, isEnabled));
    };
    if (includeAllInstalled) {
        for (const Fcitx5Method& method : known->installed) consider(method, isInGroup(*known, method.name));
    } else {
        // The group's order is the user's.
        for (const std::string& name : known->group) {
            const Fcitx5Method* method = methodNamed(*known, name);
            consider(method ? *method : Fcitx5Method{name, name, ""}, true);
        }
    }
    return list;
}

int Fcitx5InputSources::selectInputSource(const platform::InputSourceRef& source) {
    const platform::InputSource* given = source.get();
    if (given == nullptr || typeid(*given) != typeid(Source)) return kCannotSelect;
    const std::string& name = static_cast<const Source*>(given)->method.name;
    // A newer word for the field owed a restore replaces the restore.
    if (isOwedFieldFocused()) owed_.reset();
    auto reply = adopt(call("SetCurrentIM", g_variant_new("(s)", name.c_str()), nullptr));
    if (!reply) return kCannotSelect;
    lastKnown_ = name;
    return 0;
}

platform::FieldRef Fcitx5InputSources::focusedField() {
    // fcitx5 cannot say: while a held key keeps the keyboard grabbed, no input context has the
    // focus, and it names none in any reply but DebugInfo. The accessibility focus stays put.
    std::optional<std::string> element = focusedElementHandler_ ? focusedElementHandler_() : std::nullopt;
    if (!element) return nullptr;
    return std::make_shared<const Field>(Field{std::move(*element)});
}

int Fcitx5InputSources::selectInputSource(const platform::InputSourceRef& source, const platform::FieldRef& field) {
    // Only this family makes fields, as the contract says.
    const auto* forField = static_cast<const Field*>(field.get());
    const platform::InputSource* given = source.get();
    std::optional<std::string> focused = focusedElementHandler_ ? focusedElementHandler_() : std::nullopt;
    if (forField == nullptr || !focused || *focused == forField->element || given == nullptr ||
        typeid(*given) != typeid(Source)) {
        return selectInputSource(source);
    }
    owed_ = Owed{forField->element, static_cast<const Source*>(given)->method.name, false};
    watchOwed();
    return 0;
}

bool Fcitx5InputSources::isOwedFieldFocused() const {
    return owed_ && focusedElementHandler_ && focusedElementHandler_() == owed_->element;
}

bool Fcitx5InputSources::settleOwed() {
    if (!owed_) return true;
    const std::string method = owed_->method;
    auto reply = adopt(call("SetCurrentIM", g_variant_new("(s)", method.c_str()), nullptr));
    // Unanswered, it stays owed and is tried again (a gone fcitx5 took it with it).
    if (!reply) return !owed_;
    owed_.reset();
    lastKnown_ = method;
    return true;
}

void Fcitx5InputSources::watchOwed() {
    if (owedWatch_ != 0) return;
    owedSince_ = std::chrono::steady_clock::now();
    constexpr unsigned kOwedWatchMs = 50;
    owedWatch_ = g_timeout_add(
        kOwedWatchMs,
        [](gpointer data) -> gboolean {
            auto& self = *static_cast<Fcitx5InputSources*>(data);
            if (!self.owed_ || std::chrono::steady_clock::now() - self.owedSince_ > kOwedLimit) {
                // A field not seen again for this long is taken as gone.
                self.owed_.reset();
                self.owedWatch_ = 0;
                return G_SOURCE_REMOVE;
            }
            if (!self.isOwedFieldFocused()) {
                self.owed_->isSeen = false;
                return G_SOURCE_CONTINUE;
            }
            // Seen focused one look before: fcitx5, told by the application at the same moment
            // as the accessibility bus, has its input context focused by now.
            if (!self.owed_->isSeen) {
                self.owed_->isSeen = true;
                return G_SOURCE_CONTINUE;
            }
            if (!self.settleOwed()) return G_SOURCE_CONTINUE;
            self.owedWatch_ = 0;
            return G_SOURCE_REMOVE;
        },
        this);
}

std::optional<platform::Value> Fcitx5InputSources::property(const platform::InputSourceRef& source,
                                                            std::string_view propertyName) {
    const platform::InputSource* given = source.get();
    if (given == nullptr || typeid(*given) != typeid(Source)) return std::nullopt;
    const auto* known = static_cast<const Source*>(given);
    return methodProperty(known->method, known->isEnabled, propertyName);
}

std::optional<platform::Value> Fcitx5InputSources::methodProperty(const Fcitx5Method& method, bool isEnabled,
                                                                  std::string_view propertyName) {
    // fcitx5's keyboard methods are XKB layouts ("keyboard-us", "keyboard-de-nodeadkeys").
    return inputMethodProperty(
        {method.name, method.label, method.language, method.name.starts_with("keyboard-"), isEnabled}, propertyName);
}

}  // namespace linuxdesktop

#include "Linux/IBusEngineCache.h"

namespace linuxdesktop {

namespace {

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
        if (auto engine = engineFromVariant(child)) engines.push_back(std::move(*engine));
        g_variant_unref(child);
    }
    return engines;
}
}  // namespace

std::optional<IBusEngine> engineFromVariant(GVariant* description) {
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

}  // namespace

std::optional<std::vector<IBusEngine>> enginesOfReply(GVariant* body) {
    if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(body) != 1) {
        return std::nullopt;
    }
    auto value = adopt(g_variant_get_child_value(body, 0));
    while (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_VARIANT)) value = adopt(g_variant_get_variant(value.get()));
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE("av"))) return std::nullopt;
    return enginesOfArray(value.get());
}

std::optional<IBusEngineCache::Pending> IBusEngineCache::pendingOf(GDBusMessage* call) {
    const char* interface = g_dbus_message_get_interface(call);
    const char* member = g_dbus_message_get_member(call);
    GVariant* body = g_dbus_message_get_body(call);
    if (g_strcmp0(g_dbus_message_get_destination(call), ibus::kService) != 0 || body == nullptr) return std::nullopt;
    if (g_strcmp0(interface, ibus::kInterface) == 0 && g_strcmp0(member, "GetEnginesByNames") == 0 &&
        g_variant_is_of_type(body, G_VARIANT_TYPE("(as)"))) {
        Pending pending{Ask::enginesByNames, {}};
        auto names = adopt(g_variant_get_child_value(body, 0));
        GVariantIter iter;
        g_variant_iter_init(&iter, names.get());
        const gchar* name = nullptr;
        while (g_variant_iter_next(&iter, "&s", &name)) pending.names.emplace_back(name);
        return pending;
    }
    if (g_strcmp0(interface, ibus::kProperties) == 0 && g_strcmp0(member, "Get") == 0 &&
        g_variant_is_of_type(body, G_VARIANT_TYPE("(ss)"))) {
        const gchar* ofInterface = nullptr;
        const gchar* property = nullptr;
        g_variant_get(body, "(&s&s)", &ofInterface, &property);
        if (g_strcmp0(ofInterface, ibus::kInterface) != 0) return std::nullopt;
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
    const bool isDaemonObject =
        isFrom(message, kDaemonName) && g_strcmp0(g_dbus_message_get_path(message), ibus::kPath) == 0;
    const bool isRegistryChange =
        isDaemonObject && g_strcmp0(interface, ibus::kInterface) == 0 && g_strcmp0(member, "RegistryChanged") == 0;
    // A component that comes or goes brings or takes its engines.
    const bool isComponentChange =
        isFrom(message, kBusName) && g_strcmp0(interface, kBusName) == 0 && g_strcmp0(member, "NameOwnerChanged") == 0;
    const bool isPropertyChange =
        isDaemonObject && g_strcmp0(interface, ibus::kProperties) == 0 && g_strcmp0(member, "PropertiesChanged") == 0;
    const bool isEngineChange = isDaemonObject && g_strcmp0(interface, ibus::kInterface) == 0 &&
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
            if (std::optional<IBusEngine> engine = engineFromVariant(value.get())) {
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

}  // namespace linuxdesktop

// What the IBus connection keeps from the messages it sends and receives: descriptions and lists
// from the daemon's answers to our own calls, until the daemon says they changed, and nothing
// from a client speaking in the daemon's place.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Linux/IBusInputSources.h"

namespace {
using linuxdesktop::IBusEngine;
using linuxdesktop::IBusEngineCache;

constexpr const char* kIBus = "org.freedesktop.IBus";
constexpr const char* kPath = "/org/freedesktop/IBus";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kBus = "org.freedesktop.DBus";

using Message = std::unique_ptr<GDBusMessage, decltype(&g_object_unref)>;

GVariant* description(const char* name) {
    return g_variant_new("(sa{sv}ssssssss)", "IBusEngineDesc", nullptr, name, "Long name", "", "en", "", "", "", "us");
}

GVariant* boxedList(const std::vector<const char*>& names) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("av"));
    for (const char* name : names) g_variant_builder_add(&builder, "v", description(name));
    return g_variant_builder_end(&builder);
}

// The cache with the messages of one connection passed through it.
class Connection {
public:
    void call(std::uint32_t serial, const char* interface, const char* member, GVariant* body) {
        Message message(g_dbus_message_new_method_call(kIBus, kPath, interface, member), &g_object_unref);
        g_dbus_message_set_body(message.get(), body);
        g_dbus_message_set_serial(message.get(), serial);
        cache.note(message.get(), false);
    }
    void get(std::uint32_t serial, const char* property) {
        call(serial, kProperties, "Get", g_variant_new("(ss)", kIBus, property));
    }
    void byNames(std::uint32_t serial, const std::vector<const char*>& names) {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
        for (const char* name : names) g_variant_builder_add(&builder, "s", name);
        call(serial, kIBus, "GetEnginesByNames", g_variant_new("(as)", &builder));
    }
    void reply(std::uint32_t serial, GVariant* body, const char* sender = kBus) {
        Message message(g_dbus_message_new(), &g_object_unref);
        g_dbus_message_set_message_type(message.get(), G_DBUS_MESSAGE_TYPE_METHOD_RETURN);
        g_dbus_message_set_reply_serial(message.get(), serial);
        g_dbus_message_set_sender(message.get(), sender);
        if (body != nullptr) g_dbus_message_set_body(message.get(), body);
        cache.note(message.get(), true);
    }
    void error(std::uint32_t serial) {
        Message message(g_dbus_message_new(), &g_object_unref);
        g_dbus_message_set_message_type(message.get(), G_DBUS_MESSAGE_TYPE_ERROR);
        g_dbus_message_set_reply_serial(message.get(), serial);
        g_dbus_message_set_error_name(message.get(), "org.freedesktop.DBus.Error.Failed");
        g_dbus_message_set_sender(message.get(), kBus);
        g_dbus_message_set_body(message.get(), g_variant_new("(s)", "refused"));
        cache.note(message.get(), true);
    }
    void signal(const char* sender, const char* interface, const char* member, GVariant* body,
                const char* path = kPath) {
        Message message(g_dbus_message_new_signal(path, interface, member), &g_object_unref);
        g_dbus_message_set_sender(message.get(), sender);
        if (body != nullptr) g_dbus_message_set_body(message.get(), body);
        cache.note(message.get(), true);
    }

    IBusEngineCache cache;
};

TEST(IBusEngineCache, OnlyTheDaemonsAnswerToOurOwnCallIsKept) {
    auto us = [] { return g_variant_new("(@av)", boxedList({"xkb:us::eng"})); };
    auto known = [](Connection& c) { return c.cache.description("xkb:us::eng").has_value(); };
    struct Case {
        const char* what;
        std::function<void(Connection&)> act;
        bool isKept;
    };
    const std::vector<Case> cases = {
        {"the daemon's answer",
         [&](Connection& c) {
             c.byNames(4, {"xkb:us::eng"});
             c.reply(4, us());
         },
         true},
        {"an answer nobody asked for", [&](Connection& c) { c.reply(77, us()); }, false},
        {"an answer to another call",
         [&](Connection& c) {
             c.byNames(4, {"xkb:us::eng"});
             c.reply(5, us());
         },
         false},
        {"a refusal",
         [&](Connection& c) {
             c.byNames(4, {"xkb:us::eng"});
             c.error(4);
         },
         false},
        // A client's reply to our serial is none of the daemon's; the daemon's that follows counts.
        {"a forged answer, then the daemon's",
         [&](Connection& c) {
             c.byNames(4, {"xkb:us::eng"});
             c.reply(4, us(), ":1.9");
             EXPECT_FALSE(known(c));
             c.reply(4, us());
         },
         true},
    };
    for (const Case& c : cases) {
        Connection connection;
        c.act(connection);
        EXPECT_EQ(known(connection), c.isKept) << c.what;
    }
}

TEST(IBusEngineCache, EnginesAndListsAreKeptUntilTheDaemonSaysTheyChanged) {
    Connection connection;
    IBusEngineCache& cache = connection.cache;
    auto fill = [&] {
        connection.byNames(10, {"xkb:us::eng", "no-such-engine"});
        connection.reply(10, g_variant_new("(@av)", boxedList({"xkb:us::eng"})));
        connection.get(11, "ActiveEngines");
        connection.reply(11, g_variant_new("(v)", boxedList({"libpinyin"})));
        connection.get(12, "Engines");
        connection.reply(12, g_variant_new("(v)", boxedList({"libpinyin", "xkb:us::eng", "xkb:de::ger"})));
    };
    fill();
    ASSERT_TRUE(cache.description("xkb:us::eng").has_value());
    EXPECT_EQ(cache.description("xkb:us::eng")->value().name, "xkb:us::eng");
    // Asked for and not answered: not installed, and known to be so.
    EXPECT_EQ(cache.description("no-such-engine"), std::make_optional(std::optional<IBusEngine>()));
    EXPECT_EQ(cache.description("never-asked"), std::nullopt);
    ASSERT_NE(cache.activeEngines(), nullptr);
    EXPECT_EQ(cache.activeEngines()->size(), 1U);
    ASSERT_NE(cache.allEngines(), nullptr);
    EXPECT_EQ(cache.allEngines()->size(), 3U);
    // Listed engines are described too.
    EXPECT_TRUE(cache.description("xkb:de::ger").has_value());

    struct Change {
        const char* what;
        std::function<void()> send;
        bool keepsDescriptions;
        bool keepsActive;
    };
    const std::vector<Change> changes = {
        {"the preferences' engines",
         [&] {
             connection.signal(kIBus, kProperties, "PropertiesChanged",
                               g_variant_new("(sa{sv}as)", kIBus, nullptr, nullptr));
         },
         true, false},
        {"the registry", [&] { connection.signal(kIBus, kIBus, "RegistryChanged", nullptr); }, false, false},
        {"a component's name",
         [&] {
             connection.signal(kBus, kBus, "NameOwnerChanged",
                               g_variant_new("(sss)", "org.freedesktop.IBus.Libpinyin", "", ":1.10"));
         },
         false, false},
        {"a client claiming a registry change", [&] { connection.signal(":1.9", kIBus, "RegistryChanged", nullptr); },
         true, true},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        fill();
        change.send();
        EXPECT_EQ(cache.description("xkb:us::eng").has_value(), change.keepsDescriptions);
        EXPECT_EQ(cache.description("no-such-engine").has_value(), change.keepsDescriptions);
        EXPECT_EQ(cache.allEngines() != nullptr, change.keepsDescriptions);
        EXPECT_EQ(cache.activeEngines() != nullptr, change.keepsActive);
    }
}

}  // namespace

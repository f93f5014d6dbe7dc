// What one IBus connection has heard of the daemon's engines (IBusEngineCache), and the engine
// descriptions IBus sends, read into values. Any thread.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace linuxdesktop {

// The daemon's own names on the bus.
namespace ibus {
inline constexpr const char* kService = "org.freedesktop.IBus";
inline constexpr const char* kPath = "/org/freedesktop/IBus";
inline constexpr const char* kInterface = "org.freedesktop.IBus";
inline constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
}  // namespace ibus

// What an IBus engine description says, as far as the input-source properties go.
struct IBusEngine {
    std::string name;      // "libpinyin", "xkb:us::eng": the source's identifier
    std::string longName;  // "Intelligent Pinyin"
    std::string language;  // "zh_CN", "en"
    std::string layout;    // the XKB layout the engine types with ("us", "default")
    bool operator==(const IBusEngine&) const = default;
};

// One engine description (the serialised IBusEngineDesc IBus sends, in a variant or not).
std::optional<IBusEngine> engineFromVariant(GVariant* description);
// The engines of a reply whose one value is an array of descriptions, boxed or not.
std::optional<std::vector<IBusEngine>> enginesOfReply(GVariant* body);

// What IBus said last about its engines, taken from the messages of one connection in the order
// they pass: engine descriptions and the active and installed lists, each dropped when the daemon
// says it changed (RegistryChanged, PropertiesChanged, a component's name coming or going). Also
// the global engine as last heard (GlobalEngineChanged, or the answer to our GlobalEngine read):
// only a call tells which it is at the moment of a key, so it serves only reads whose answer
// changes nothing (see IBusInputSources::setCachedReadHandler). A connection's filter feeds it
// on GDBus's worker thread; any thread may read it.
class IBusEngineCache {
public:
    // One message the connection sends (isIncoming false) or receives, in that order.
    void note(GDBusMessage* message, bool isIncoming);

    // Absent when not known; known to be missing as a present nullopt.
    std::optional<std::optional<IBusEngine>> description(const std::string& name) const;
    // Null when not known.
    std::shared_ptr<const std::vector<IBusEngine>> activeEngines() const;
    std::shared_ptr<const std::vector<IBusEngine>> allEngines() const;
    // The global engine's name as last heard; absent before the first word of it.
    std::optional<std::string> heardGlobalEngine() const;

private:
    enum class Ask { activeEngines, allEngines, enginesByNames, globalEngine };
    struct Pending {
        Ask ask;
        std::vector<std::string> names;  // the engines asked for by name
    };
    static std::optional<Pending> pendingOf(GDBusMessage* call);
    void answer(const Pending& pending, GVariant* body);
    void forgetEngines();

    mutable std::mutex mutex_;
    std::map<std::string, std::optional<IBusEngine>, std::less<>> descriptions_;
    std::shared_ptr<const std::vector<IBusEngine>> activeEngines_;
    std::shared_ptr<const std::vector<IBusEngine>> allEngines_;
    std::optional<std::string> globalEngine_;
    // Our calls whose replies say something worth keeping, by serial.
    std::map<std::uint32_t, Pending> pending_;
};

}  // namespace linuxdesktop

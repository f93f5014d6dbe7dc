// The input sources of the Linux desktop: IBus engines over IBus's own D-Bus connection, the
// global engine as the current source. Main queue only (as the contract), except probe().
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/InputSources.h"

namespace linuxdesktop {

// What an IBus engine description says, as far as the input-source properties go.
struct IBusEngine {
    std::string name;      // "libpinyin", "xkb:us::eng": the source's identifier
    std::string longName;  // "Intelligent Pinyin"
    std::string language;  // "zh_CN", "en"
    std::string layout;    // the XKB layout the engine types with ("us", "default")
    bool operator==(const IBusEngine&) const = default;
};

// The pieces of IBus's rendezvous, apart so that a test can give them.
struct IBusAddressInputs {
    std::optional<std::string> ibusAddress;      // IBUS_ADDRESS: used as it is
    std::optional<std::string> ibusAddressFile;  // IBUS_ADDRESS_FILE: the file to read
    std::optional<std::string> configHome;       // XDG_CONFIG_HOME
    std::optional<std::string> home;             // HOME
    std::optional<std::string> display;          // DISPLAY
    std::optional<std::string> waylandDisplay;   // WAYLAND_DISPLAY
    std::string machineID;                       // /var/lib/dbus/machine-id or /etc/machine-id
};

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

class IBusInputSources : public platform::InputSources {
public:
    // The D-Bus calls to IBus wait at most this long; a daemon that does not answer in time
    // counts as gone.
    static constexpr std::chrono::milliseconds callTimeout{250};
    static constexpr std::string_view usLayoutID = "xkb:us::eng";

    // Connects when first used, and again after the daemon went away and came back. What IBus
    // says of its engines is kept (IBusEngineCache), so that listing and property reads need no
    // bus call while the daemon stays; a new connection starts with nothing kept.
    IBusInputSources();
    ~IBusInputSources() override;
    IBusInputSources(const IBusInputSources&) = delete;
    IBusInputSources& operator=(const IBusInputSources&) = delete;

    // Absent when IBus answers here; otherwise what is missing and what to install or start.
    // Any thread; one connection made and closed.
    static std::optional<std::string> probe();

    // The global engine, asked of the daemon (one call); while the cached-read handler answers
    // true, the one last heard of, without a call, when it is known with its description.
    platform::InputSourceRef currentKeyboardInputSource() override;
    // Says when a read of the current source may be answered from what the connection last
    // heard: the desktop sets it to "the tap's callback of a key that is not held back runs",
    // whose read only decides a log line (a held key is decided against the daemon's answer).
    // Main queue.
    void setCachedReadHandler(std::function<bool()> handler) { cachedReadHandler_ = std::move(handler); }
    // Enabled engines are IBus's active engines (the user's list in the IBus preferences);
    // when that list is empty, every installed engine, as `ibus engine NAME` selects any.
    std::optional<platform::InputSourceList> inputSourceList(const platform::Dictionary& filter,
                                                             bool includeAllInstalled) override;
    // SetGlobalEngine; 0, or -1 when IBus refused or is gone.
    int selectInputSource(const platform::InputSourceRef& source) override;
    std::optional<platform::Value> property(const platform::InputSourceRef& source,
                                            std::string_view propertyName) override;
    const std::string& plainLayoutID() const override { return plainLayoutID_; }

    // The address of the IBus bus: IBUS_ADDRESS, else (or when nothing answers there) the
    // IBUS_ADDRESS= line of the address file ibus-daemon writes for this display.
    static std::optional<std::string> addressFilePath(const IBusAddressInputs& inputs);
    static std::optional<std::string> addressFromFile(std::string_view fileText);
    static IBusAddressInputs addressInputsOfProcess();
    // The address in the daemon's file, read now.
    static std::optional<std::string> addressOfFile(const IBusAddressInputs& inputs);
    // One engine description (the serialised IBusEngineDesc IBus sends, in a variant or not).
    static std::optional<IBusEngine> engineFromVariant(GVariant* description);
    // The input-source property of an engine; absent for a name the contract does not know.
    static std::optional<platform::Value> engineProperty(const IBusEngine& engine, bool isEnabled,
                                                         std::string_view propertyName);

private:
    class Source;

    using EngineList = std::shared_ptr<const std::vector<IBusEngine>>;

    // A connection to IBus's bus, and in `address` the address last tried.
    static GDBusConnection* openBus(const IBusAddressInputs& inputs, std::string& address, GError** error);
    GDBusConnection* connection();
    bool listen(GDBusConnection* bus, GError** error);
    void lostConnection(const char* what, const GError* error);
    void dropConnection();
    GVariant* call(const char* interface, const char* method, GVariant* parameters, const char* replyType);
    EngineList activeEngines();
    EngineList allEngines();
    // Outer absent: no answer; inner absent: no such engine.
    std::optional<std::optional<IBusEngine>> engineNamed(const std::string& name);
    platform::InputSourceRef sourceOf(const IBusEngine& engine, bool isEnabled);

    GDBusConnection* connection_ = nullptr;
    std::shared_ptr<IBusEngineCache> cache_;
    std::string plainLayoutID_{usLayoutID};
    std::function<bool()> cachedReadHandler_;
    // Said once when IBus goes, once when it is back.
    bool reportedGone_ = false;
};

}  // namespace linuxdesktop

// The input sources of the Linux desktop: IBus engines over IBus's own D-Bus connection, the
// global engine as the current source. Main queue only (as the contract), except connect().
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

#include "Linux/BusConnection.h"
#include "Linux/IBusEngineCache.h"
#include "Linux/Problem.h"
#include "Linux/SetAsideEngineNote.h"
#include "Platform/InputSources.h"

namespace linuxdesktop {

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

class IBusInputSources : public platform::InputSources {
public:
    // The D-Bus calls to IBus wait at most this long; a daemon that does not answer in time
    // counts as gone.
    static constexpr std::chrono::milliseconds callTimeout{250};
    static constexpr std::string_view usLayoutID = "xkb:us::eng";

    // A handshake with the daemon waits at most this long.
    static constexpr std::chrono::milliseconds connectDeadline{1000};

    // IBus reached within the deadline (IBUS_ADDRESS, else the daemon's address file), or what
    // is missing and what to install or start. Iterates the main context while it waits (main thread).
    static Result<std::unique_ptr<IBusInputSources>> connect(std::chrono::milliseconds deadline = connectDeadline);

    // Serves over `bus`. When the daemon goes away or stops answering, that is said once and the
    // sources are unavailable: each use starts (at most every half second) a new handshake in
    // the background, never on the caller's time, and the first that succeeds serves again.
    // What IBus says of its engines is kept (IBusEngineCache), so that listing and property
    // reads need no bus call while the daemon stays; a new connection starts with nothing kept.
    explicit IBusInputSources(BusRef bus);
    ~IBusInputSources() override;
    IBusInputSources(const IBusInputSources&) = delete;
    IBusInputSources& operator=(const IBusInputSources&) = delete;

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

    // Keeps the engine the plain layout stands in for in `note` while it does, so that a
    // successor can give it back after a kill (see SetAsideEngineNote). Main queue.
    void keepSetAsideEngineIn(std::unique_ptr<SetAsideEngineNote> note) { note_ = std::move(note); }
    // What an earlier agent noted and did not give back: selected again when the plain layout
    // still stands in for it, and the note removed; the engine given back, if any.
    std::optional<std::string> giveBackSetAsideEngine();
    // Nothing is set aside any more (the agent ends, and has given back what it forced).
    void endSetAside();

    // The address of the IBus bus: IBUS_ADDRESS, else (or when nothing answers there) the
    // IBUS_ADDRESS= line of the address file ibus-daemon writes for this display.
    static std::optional<std::string> addressFilePath(const IBusAddressInputs& inputs);
    static std::optional<std::string> addressFromFile(std::string_view fileText);
    static IBusAddressInputs addressInputsOfProcess();
    // The address in the daemon's file, read now.
    static std::optional<std::string> addressOfFile(const IBusAddressInputs& inputs);
    // One engine description (the serialised IBusEngineDesc IBus sends, in a variant or not).
    static std::optional<IBusEngine> engineFromVariant(GVariant* description) {
        return linuxdesktop::engineFromVariant(description);
    }
    // The addresses to try, IBUS_ADDRESS first; a daemon restarted since it was exported wrote
    // its new address in the file, as it does each time it starts.
    static std::vector<std::string> candidateAddresses(const IBusAddressInputs& inputs);
    // The input-source property of an engine; absent for a name the contract does not know.
    static std::optional<platform::Value> engineProperty(const IBusEngine& engine, bool isEnabled,
                                                         std::string_view propertyName);

private:
    class Source;

    using EngineList = std::shared_ptr<const std::vector<IBusEngine>>;

    GDBusConnection* connection();
    void serve(BusRef bus);
    void reconnect();
    void tryAddress(std::vector<std::string> candidates, std::size_t index, std::string firstFailure);
    void lostConnection(const char* what, const GError* error);
    void dropConnection();
    GVariant* call(const char* interface, const char* method, GVariant* parameters, const char* replyType);
    EngineList activeEngines();
    EngineList allEngines();
    // Outer absent: no answer; inner absent: no such engine.
    std::optional<std::optional<IBusEngine>> engineNamed(const std::string& name);
    platform::InputSourceRef sourceOf(const IBusEngine& engine, bool isEnabled);

    GDBusConnection* connection_ = nullptr;
    unsigned long closedHandler_ = 0;
    std::unique_ptr<BusOpening> opening_;
    std::chrono::steady_clock::time_point lastAttempt_{};
    std::shared_ptr<IBusEngineCache> cache_;
    std::string plainLayoutID_{usLayoutID};
    std::function<bool()> cachedReadHandler_;
    std::unique_ptr<SetAsideEngineNote> note_;
    // Said once when IBus goes, once when it is back.
    bool reportedGone_ = false;
};

}  // namespace linuxdesktop

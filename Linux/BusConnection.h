// Connections to message buses that never hold a thread for longer than their deadline: the
// handshake runs asynchronously and is cancelled when the deadline passes (a daemon that is
// stopped accepts the socket and then says nothing). Used on the main thread, whose main context
// runs the answers.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Linux/Problem.h"

namespace linuxdesktop {

// An owned reference to a GDBus connection.
struct BusUnref {
    void operator()(GDBusConnection* bus) const { g_object_unref(bus); }
};
using BusRef = std::unique_ptr<GDBusConnection, BusUnref>;

// A handshake under way; destroying it cancels the handshake, and its handler is not called.
class BusOpening {
public:
    using Handler = std::function<void(Result<BusRef>)>;
    BusOpening(const std::string& address, std::chrono::milliseconds deadline, Handler handler);
    ~BusOpening();
    BusOpening(const BusOpening&) = delete;
    BusOpening& operator=(const BusOpening&) = delete;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Opens a client connection to the message bus at `address` (authenticated, registered on the
// bus); the handler runs once on the caller's thread-default main context, with the connection
// or what went wrong. The connection does not end the process when it closes.
std::unique_ptr<BusOpening> openBus(const std::string& address, std::chrono::milliseconds deadline,
                                    BusOpening::Handler handler);

// The same, waited for by iterating the main context (start-up checks, on the main thread), to
// which the connection then delivers its signals.
Result<BusRef> openBusWithin(const std::string& address, std::chrono::milliseconds deadline);
// The process's shared session bus connection (g_bus_get), joined within the deadline.
Result<BusRef> sessionBusWithin(std::chrono::milliseconds deadline);

}  // namespace linuxdesktop

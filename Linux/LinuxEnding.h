// Why the agent ends, said in one line on standard error and in the system log, with the exit
// status that goes with it (0 for an end the companion or the user asked for, non-zero for a
// service that went away). Also SIGINT and SIGTERM: they end the process within a second in any
// state, through the orderly termination when the main thread answers in time. Any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace linuxdesktop {

struct EndReason {
    std::string reason;  // "the companion quit (its name left the session bus)"
    int status = 0;
};

// Exit statuses of an end that nobody asked for.
inline constexpr int kLostService = 1;

// Keeps the reason of an end that is coming (a signal, a service gone); the first kept wins.
void noteEndReason(EndReason reason);
std::optional<EndReason> notedEndReason();

// "ends: REASON" in the system log, which also writes it to standard error, once per process.
void sayWhyItEnds(const EndReason& reason);
// Says why and leaves at once, with no destructor or handler run: what a lost X server or a
// main thread that does not answer a signal leaves the process to do.
[[noreturn]] void endAtOnce(const EndReason& reason);

// From now on SIGINT and SIGTERM note their reason and run `orderlyEnd` on the main context;
// when it has not ended the process within the grace, or the main loop does not run yet, the
// process ends at once. Call once, early, from the main thread.
void handleTerminationSignals(std::function<void()> orderlyEnd);
// The main loop runs: a signal may wait for the orderly end.
void noteMainLoopRuns();

}  // namespace linuxdesktop

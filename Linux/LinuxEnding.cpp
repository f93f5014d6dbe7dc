#include "Linux/LinuxEnding.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace linuxdesktop {

namespace {
// How long a signal waits for the orderly end (which gives the user's input method back).
constexpr auto kGrace = std::chrono::milliseconds(700);

std::mutex& reasonMutex() {
    static std::mutex mutex;
    return mutex;
}
std::optional<EndReason>& kept() {
    static std::optional<EndReason> reason;
    return reason;
}
// Held while the line is written: a second ending (the X reader's connection and the main one
// can both lose the server) waits for the first one's line before it ends the process.
std::mutex saying;
bool hasSaid = false;  // under saying
std::atomic<bool> mainLoopRuns{false};
int signalPipe[2] = {-1, -1};
std::function<void()>* orderly = nullptr;

void onSignal(int number) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    // A full pipe already holds a signal that will be handled.
    (void)!write(signalPipe[1], &byte, 1);
    errno = saved;
}

const char* signalName(int number) {
    switch (number) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        default:
            return "a signal";
    }
}
}  // namespace

void noteEndReason(EndReason reason) {
    std::lock_guard lock(reasonMutex());
    if (!kept()) kept() = std::move(reason);
}

std::optional<EndReason> notedEndReason() {
    std::lock_guard lock(reasonMutex());
    return kept();
}

void sayWhyItEnds(const EndReason& reason) {
    std::lock_guard lock(saying);
    if (hasSaid) return;
    hasSaid = true;
    // The system log also writes the line to standard error (LOG_PERROR); the line is an
    // argument, never the format.
    syslog(LOG_NOTICE, "ends: %s", reason.reason.c_str());
    std::fflush(stderr);
}

void endAtOnce(const EndReason& reason) {
    sayWhyItEnds(reason);
    std::fflush(stdout);
    std::_Exit(reason.status);
}

void handleTerminationSignals(std::function<void()> orderlyEnd) {
    if (orderly != nullptr) return;
    orderly = new std::function<void()>(std::move(orderlyEnd));
    // Until the backend opens the log under the agent's name, as it does.
    openlog("vanekey-agent", LOG_PID | LOG_PERROR, LOG_USER);
    if (pipe2(signalPipe, O_CLOEXEC) != 0) {
        std::perror("vanekey-agent: signal pipe");
        return;
    }
    struct sigaction action {};
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Reads the signals apart from every other thread, so that a main thread held anywhere
    // cannot keep the process alive.
    std::thread([] {
        unsigned char byte = 0;
        while (read(signalPipe[0], &byte, 1) != 1) {
            if (errno != EINTR) return;
        }
        EndReason reason{std::string("ended by ") + signalName(byte), 0};
        noteEndReason(reason);
        if (mainLoopRuns.load()) {
            g_main_context_invoke(
                nullptr,
                [](gpointer) -> gboolean {
                    (*orderly)();
                    return G_SOURCE_REMOVE;
                },
                nullptr);
            std::this_thread::sleep_for(kGrace);
        }
        endAtOnce(reason);
    }).detach();
}

void noteMainLoopRuns() { mainLoopRuns.store(true); }

}  // namespace linuxdesktop

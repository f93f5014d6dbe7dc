#include "Linux/BusConnection.h"

#include <optional>

namespace linuxdesktop {

struct BusOpening::State {
    GCancellable* cancellable = g_cancellable_new();
    GSource* timer = nullptr;
    Handler handler;
    std::string address;
    bool timedOut = false;

    ~State() {
        if (timer != nullptr) {
            g_source_destroy(timer);
            g_source_unref(timer);
        }
        g_object_unref(cancellable);
    }
    void stopTimer() {
        if (timer == nullptr) return;
        g_source_destroy(timer);
        g_source_unref(timer);
        timer = nullptr;
    }
};

BusOpening::BusOpening(const std::string& address, std::chrono::milliseconds deadline, Handler handler)
    : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
    state_->address = address;
    // The timer and the answer run on the caller's context; each holds the state, so either may
    // come last.
    state_->timer = g_timeout_source_new(static_cast<guint>(deadline.count()));
    g_source_set_callback(
        state_->timer,
        [](gpointer data) -> gboolean {
            State& state = **static_cast<std::shared_ptr<State>*>(data);
            state.timedOut = true;
            g_cancellable_cancel(state.cancellable);
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<State>(state_), [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
    g_source_attach(state_->timer, g_main_context_get_thread_default());
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, state_->cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<State>> held(static_cast<std::shared_ptr<State>*>(data));
            State& state = **held;
            GError* error = nullptr;
            GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &error);
            state.stopTimer();
            Handler handler = std::move(state.handler);
            state.handler = nullptr;
            if (bus != nullptr) {
                // Ours to close: a daemon that goes away must not end the process.
                g_dbus_connection_set_exit_on_close(bus, FALSE);
                if (handler)
                    handler(BusRef(bus));
                else
                    g_object_unref(bus);
                return;
            }
            if (handler) {
                const bool timedOut = state.timedOut;
                handler(timedOut ? Problem{state.address + " accepted the connection but did not answer", ""}
                                 : Problem::withCause(state.address + " cannot be reached", error, ""));
            }
            g_clear_error(&error);
        },
        new std::shared_ptr<State>(state_));
}

BusOpening::~BusOpening() {
    // The answer still comes (cancelled) and finds no handler.
    state_->handler = nullptr;
    state_->stopTimer();
    g_cancellable_cancel(state_->cancellable);
}

std::unique_ptr<BusOpening> openBus(const std::string& address, std::chrono::milliseconds deadline,
                                    BusOpening::Handler handler) {
    return std::make_unique<BusOpening>(address, deadline, std::move(handler));
}

namespace {
// Runs `start` and iterates the main context until `isDone`. The main context, not one of its
// own: a connection delivers its "closed" signal to the context it was made on, for its life.
template <typename Start, typename IsDone>
void runOnMainContext(Start start, IsDone isDone) {
    GMainContext* context = g_main_context_default();
    g_main_context_push_thread_default(context);
    start();
    while (!isDone()) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
}
}  // namespace

Result<BusRef> openBusWithin(const std::string& address, std::chrono::milliseconds deadline) {
    std::optional<Result<BusRef>> outcome;
    std::unique_ptr<BusOpening> opening;
    runOnMainContext(
        [&] { opening = openBus(address, deadline, [&](Result<BusRef> result) { outcome = std::move(result); }); },
        [&] { return outcome.has_value(); });
    opening.reset();
    return std::move(*outcome);
}

Result<BusRef> sessionBusWithin(std::chrono::milliseconds deadline) {
    struct Wait {
        GCancellable* cancellable = g_cancellable_new();
        bool isDone = false;
        bool timedOut = false;
        GDBusConnection* bus = nullptr;
        GError* error = nullptr;
    } wait;
    GSource* timer = nullptr;
    runOnMainContext(
        [&] {
            timer = g_timeout_source_new(static_cast<guint>(deadline.count()));
            g_source_set_callback(
                timer,
                [](gpointer data) -> gboolean {
                    auto& waiting = *static_cast<Wait*>(data);
                    waiting.timedOut = true;
                    g_cancellable_cancel(waiting.cancellable);
                    return G_SOURCE_REMOVE;
                },
                &wait, nullptr);
            g_source_attach(timer, g_main_context_get_thread_default());
            g_bus_get(
                G_BUS_TYPE_SESSION, wait.cancellable,
                [](GObject*, GAsyncResult* result, gpointer data) {
                    auto& waiting = *static_cast<Wait*>(data);
                    waiting.bus = g_bus_get_finish(result, &waiting.error);
                    waiting.isDone = true;
                },
                &wait);
        },
        [&] { return wait.isDone; });
    g_source_destroy(timer);
    g_source_unref(timer);
    g_object_unref(wait.cancellable);
    if (wait.bus != nullptr) return BusRef(wait.bus);
    Problem problem = wait.timedOut ? Problem{"it accepted the connection but did not answer", ""}
                                    : Problem::withCause("it cannot be reached", wait.error, "");
    g_clear_error(&wait.error);
    return problem;
}

}  // namespace linuxdesktop

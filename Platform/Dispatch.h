// Dispatch queues, delayed work and timer sources; each call says which queue may make it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

using Duration = std::chrono::nanoseconds;

// A point on a monotonic clock, in nanoseconds from an origin of the backend's choosing; only
// differences mean anything. It is not a dispatch_time_t: those count Mach time units, which
// are nanoseconds on Intel processors only (on Apple processors a unit is 125/3 ns). A macOS
// backend reads clock_gettime_nsec_np(CLOCK_UPTIME_RAW) (the Mach clock, in nanoseconds) and
// gives libdispatch a deadline as dispatch_time(DISPATCH_TIME_NOW, deadline - now()).
struct Time {
    Duration sinceOrigin{0};
    auto operator<=>(const Time&) const = default;  // NOLINT(modernize-use-nullptr): a clang-tidy 14 false alarm
    Time operator+(Duration d) const { return Time{sinceOrigin + d}; }
    Duration operator-(Time other) const { return sinceOrigin - other.sinceOrigin; }
};

enum class QualityOfService { unspecified, background, utility, defaultClass, userInitiated, userInteractive };

using Task = std::function<void()>;

// A dispatch queue. Handles are shared; the queue lives while any handle or pending task does.
// Any queue may submit to any queue.
class Queue {
public:
    virtual ~Queue() = default;
    virtual void async(Task task) = 0;
    virtual void asyncAfter(Time deadline, Task task) = 0;
    virtual std::string_view label() const = 0;
    virtual bool isSerial() const = 0;
};
using QueueRef = std::shared_ptr<Queue>;

// A dispatch timer source. Created suspended; nothing fires before resume(). The event handler
// runs on the source's queue, never twice at once. cancel() is final and may be called from
// any queue; a handler that is already running finishes.
class TimerSource {
public:
    virtual ~TimerSource() = default;
    virtual void schedule(Time start, Duration interval, Duration leeway) = 0;
    virtual void setEventHandler(Task handler) = 0;
    virtual void resume() = 0;
    virtual void cancel() = 0;
    virtual bool isCancelled() const = 0;
};
using TimerSourceRef = std::shared_ptr<TimerSource>;

class Dispatch {
public:
    virtual ~Dispatch() = default;
    virtual QueueRef mainQueue() = 0;
    virtual QueueRef globalQueue(QualityOfService qos) = 0;
    // A new serial queue with its own identity (dispatch_queue_create with no attributes).
    [[nodiscard]] virtual QueueRef makeSerialQueue(std::string label) = 0;
    [[nodiscard]] virtual TimerSourceRef makeTimerSource(QueueRef queue) = 0;
    // The current time on the contract's clock (see Time).
    virtual Time now() = 0;
    // True while the caller runs on the main queue (the main thread).
    virtual bool isMainQueue() = 0;
};

Dispatch& dispatch();

inline QueueRef mainQueue() { return dispatch().mainQueue(); }

// The platform's label of the global queue of a quality of service (dispatch_queue_get_label:
// "com.apple.root.utility-qos", ...), which every backend gives its global queues.
std::string_view globalQueueLabel(QualityOfService qos);
inline Time now() { return dispatch().now(); }

// Seconds as a dispatch duration, as the agent's timer parameters are written.
constexpr Duration seconds(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }

}  // namespace platform

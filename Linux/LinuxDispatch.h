// Dispatch on the Linux desktop: the main queue is the default GLib main context, run by the main
// thread; global and serial queues run on threads of their own; now() reads CLOCK_MONOTONIC.
// Any queue.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/Dispatch.h"

namespace linuxdesktop {

// CLOCK_MONOTONIC in nanoseconds: the clock GLib's main context and std::steady_clock count on,
// so a deadline converts to either without an offset.
platform::Time monotonicNow();
// The same point in GLib's monotonic microseconds, rounded up so that nothing runs early.
std::int64_t glibReadyTime(platform::Time deadline);

// Stops the process with a message when the caller is not on the main thread, as the platform's
// main-thread checks do: a call from elsewhere is a fault of the caller.
void requireMainThread(std::string_view call);
bool isMainThread();

class LinuxDispatch : public platform::Dispatch {
public:
    // The calling thread is the main thread, whose default main context runs the main queue.
    LinuxDispatch();
    // Ends every queue's threads; work still pending is dropped, as at the end of the process.
    ~LinuxDispatch() override;
    LinuxDispatch(const LinuxDispatch&) = delete;
    LinuxDispatch& operator=(const LinuxDispatch&) = delete;

    platform::QueueRef mainQueue() override { return main_; }
    platform::QueueRef globalQueue(platform::QualityOfService qos) override;
    platform::QueueRef makeSerialQueue(std::string label) override;
    platform::TimerSourceRef makeTimerSource(platform::QueueRef queue) override;
    platform::Time now() override { return monotonicNow(); }
    bool isMainQueue() override { return isMainThread(); }

    struct Pool;
    struct Census;

private:
    std::shared_ptr<Census> census_;
    platform::QueueRef main_;
    std::mutex mutex_;
    std::vector<std::pair<platform::QualityOfService, platform::QueueRef>> globals_;
    std::vector<std::weak_ptr<Pool>> pools_;
};

}  // namespace linuxdesktop

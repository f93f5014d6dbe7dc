// Run loops on the Linux desktop: the main run loop is the default GLib main context, run by the
// main thread; a queue's thread has a run loop of its own that nobody runs. Sources that are
// Linux/LoopSource.h attach when they enter their first mode. The main run loop from the main
// queue only.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/RunLoop.h"

namespace linuxdesktop {

class LinuxRunLoop : public platform::RunLoop {
public:
    explicit LinuxRunLoop(bool isMain) : isMain_(isMain) {}
    ~LinuxRunLoop() override;
    LinuxRunLoop(const LinuxRunLoop&) = delete;
    LinuxRunLoop& operator=(const LinuxRunLoop&) = delete;

    void addSource(const platform::RunLoopSourceRef& source, platform::RunLoopMode mode) override;
    void removeSource(const platform::RunLoopSourceRef& source, platform::RunLoopMode mode) override;
    bool containsSource(const platform::RunLoopSourceRef& source, platform::RunLoopMode mode) const override;
    platform::RunLoopTimerRef scheduleRepeatingTimer(platform::Duration interval,
                                                     std::function<void(platform::RunLoopTimer&)> block) override;
    bool isMain() const override { return isMain_; }

    class Timer;

private:
    void checkThread(std::string_view call) const;
    bool holds(const platform::RunLoopSource* source) const;

    bool isMain_;
    std::vector<std::pair<platform::RunLoopSourceRef, platform::RunLoopMode>> sources_;
    // The run loop keeps its timers until they are invalidated, as the platform's does.
    std::vector<std::shared_ptr<Timer>> timers_;
};

class LinuxRunLoops : public platform::RunLoops {
public:
    LinuxRunLoops();
    ~LinuxRunLoops() override;

    platform::RunLoop& mainRunLoop() override { return *main_; }
    platform::RunLoop& currentRunLoop() override;

private:
    std::unique_ptr<LinuxRunLoop> main_;
    std::mutex mutex_;
    std::map<std::thread::id, std::unique_ptr<LinuxRunLoop>> background_;
};

}  // namespace linuxdesktop

// The simulated run loops: the main run loop, serviced by the main queue, and one run loop per
// background queue that nobody runs.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "Platform/RunLoop.h"
#include "Sim/Scheduler.h"

namespace sim {

class Desktop;

class SimRunLoop : public platform::RunLoop {
public:
    SimRunLoop(Desktop& desktop, bool isMain);
    ~SimRunLoop() override;

    void addSource(const platform::RunLoopSourceRef& source, platform::RunLoopMode mode) override;
    void removeSource(const platform::RunLoopSourceRef& source, platform::RunLoopMode mode) override;
    bool containsSource(const platform::RunLoopSourceRef& source, platform::RunLoopMode mode) const override;
    [[nodiscard]] platform::RunLoopTimerRef scheduleRepeatingTimer(
        platform::Duration interval, std::function<void(platform::RunLoopTimer&)> block) override;
    bool isMain() const override { return isMain_; }

    // Whether the source is on this loop in a mode that the loop runs in (the default mode).
    bool isServicing(const platform::RunLoopSource* source) const;
    std::size_t validTimerCount() const;
    // The process ended: its sources and timers went with it.
    void endProcess();

    class Timer;

private:
    void checkThread(std::string_view call) const;

    Desktop& desktop_;
    bool isMain_;
    std::vector<std::pair<platform::RunLoopSourceRef, platform::RunLoopMode>> sources_;
    // The run loop keeps its timers until they are invalidated, as the platform's does.
    std::vector<std::shared_ptr<Timer>> timers_;
};

class SimRunLoops : public platform::RunLoops {
public:
    explicit SimRunLoops(Desktop& desktop);
    ~SimRunLoops() override;

    platform::RunLoop& mainRunLoop() override { return *main_; }
    platform::RunLoop& currentRunLoop() override;

    SimRunLoop& main() { return *main_; }
    // The agent process ended: a new one starts with empty run loops.
    void endAgentProcess();

private:
    Desktop& desktop_;
    std::unique_ptr<SimRunLoop> main_;
    std::map<std::uint64_t, std::unique_ptr<SimRunLoop>> background_;
};

}  // namespace sim

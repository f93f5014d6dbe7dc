// Run loops, their sources and repeating run-loop timers. A run loop belongs to one thread:
// use the main run loop from the main queue only.
#pragma once

#include <functional>
#include <memory>

#include "Platform/Dispatch.h"

namespace platform {

enum class RunLoopMode { defaultMode, common };

// An owning handle to a run-loop source (the event tap's is made by Events).
class RunLoopSource {
public:
    virtual ~RunLoopSource() = default;
};
using RunLoopSourceRef = std::shared_ptr<RunLoopSource>;

// A repeating run-loop timer (NSTimer). invalidate() stops it for good; it must be called on
// the thread of the run loop that the timer is scheduled on.
class RunLoopTimer {
public:
    virtual ~RunLoopTimer() = default;
    virtual void invalidate() = 0;
    virtual bool isValid() const = 0;
};
using RunLoopTimerRef = std::shared_ptr<RunLoopTimer>;

class RunLoop {
public:
    virtual ~RunLoop() = default;
    virtual void addSource(const RunLoopSourceRef& source, RunLoopMode mode) = 0;
    virtual void removeSource(const RunLoopSourceRef& source, RunLoopMode mode) = 0;
    virtual bool containsSource(const RunLoopSourceRef& source, RunLoopMode mode) const = 0;
    // scheduledTimerWithTimeInterval:repeats:YES block: the first fire one interval from now.
    // The block receives the timer, as the platform's block does.
    [[nodiscard]] virtual RunLoopTimerRef scheduleRepeatingTimer(Duration interval,
                                                                 std::function<void(RunLoopTimer&)> block) = 0;
    virtual bool isMain() const = 0;
};

class RunLoops {
public:
    virtual ~RunLoops() = default;
    virtual RunLoop& mainRunLoop() = 0;
    // The run loop of the calling thread: the main run loop on the main queue. A background
    // queue's thread has a run loop that nobody runs, so its timers never fire.
    virtual RunLoop& currentRunLoop() = 0;
};

RunLoops& runLoops();

}  // namespace platform

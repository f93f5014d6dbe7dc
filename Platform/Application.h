// The application object, its delegate and its main loop. Main queue only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/Notifications.h"
#include "Platform/Observation.h"

namespace platform {

// The application delegate role. The platform creates the one delegate through the factory
// given to applicationMain and calls these hooks on the main queue.
class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual void applicationDidFinishLaunching(const Notification& notification) = 0;
    virtual void applicationWillTerminate(const Notification& notification) = 0;
    virtual bool applicationSupportsSecureRestorableState() = 0;
};

using DelegateFactory = std::function<std::shared_ptr<ApplicationDelegate>()>;

// NSApplicationMain: runs the application until it terminates; the result is the process's
// exit status. Defined by the program's launcher, which picks the backend.
int applicationMain(int argc, char** argv, DelegateFactory makeDelegate);

enum class Appearance { aqua, darkAqua };

class Application {
public:
    virtual ~Application() = default;
    // terminate:. Never deferred (the agent's delegate has no applicationShouldTerminate:):
    // applicationWillTerminate: runs, settings are written out and the process exits inside
    // the call, which does not come back: the rest of the calling task never runs, nor does
    // any other queue's work. The sender is informational only.
    virtual void terminate(const void* sender) = 0;
    // effectiveAppearance with bestMatchFromAppearancesWithNames: [darkAqua, aqua].
    virtual Appearance effectiveAppearance() = 0;
    // Key-value observation of effectiveAppearance; the handler runs on the main queue.
    [[nodiscard]] virtual ObservationRef observeEffectiveAppearance(std::function<void()> handler) = 0;
};

Application& application();

}  // namespace platform

// A run-loop source of the Linux desktop: the run loops attach it to the thread that runs them,
// and it delivers its events there (the event tap's source is one). Main queue only for the
// main run loop.
#pragma once

#include "Platform/RunLoop.h"

namespace linuxdesktop {

// The main run loop is the default GLib main context, run by the main thread; a source attached
// to it delivers from there. A source is attached while it is in at least one mode of a run
// loop, and detached when it leaves its last mode.
class LoopSource : public platform::RunLoopSource {
public:
    virtual void attach(bool onMainRunLoop) = 0;
    virtual void detach() = 0;
};

}  // namespace linuxdesktop

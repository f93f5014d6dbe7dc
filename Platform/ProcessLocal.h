// Process-wide objects that are made on first use and kept until the process ends. The end of
// the process is the end of the installed backend: the real platform installs one for the life
// of the process, while each simulated desktop is a process of its own, so an object of one
// desktop never leaks into the next.
#pragma once

#include <functional>
#include <memory>

namespace platform {

// Runs at the end of the installed backend, the latest registration first.
void atProcessExit(std::function<void()> cleanup);
// The process ended while the backend stays: a simulated desktop launches the agent again as a
// new process, which must start without the objects of the one before. Runs the cleanups now.
void endProcessLocals();

template <class T>
class ProcessLocal {
public:
    // The object, made by `make` (giving std::unique_ptr<T>) when the process has none yet.
    template <class Make>
    T& get(Make&& make) {
        if (!object_) {
            object_ = make();
            atProcessExit([this] { object_.reset(); });
        }
        return *object_;
    }

private:
    std::unique_ptr<T> object_;
};

}  // namespace platform

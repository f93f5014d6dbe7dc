#include "Linux/XErrorTrap.h"

#include <atomic>
#include <mutex>

namespace linuxdesktop {

namespace {
thread_local XErrorTrap* innermost = nullptr;
std::atomic<XErrorHandler> previousHandler{nullptr};
std::once_flag installed;

std::string describe(Display* display, const XErrorEvent& error) {
    char text[160] = {};
    XGetErrorText(display, error.error_code, text, sizeof text);
    char request[96] = {};
    // Extensions' requests are named by their major opcode's extension ("XInputExtension").
    const std::string major = std::to_string(error.request_code);
    XGetErrorDatabaseText(display, "XRequest", major.c_str(), ("request " + major).c_str(), request, sizeof request);
    return std::string(text) + " in " + request + "." + std::to_string(error.minor_code);
}
}  // namespace

int trapError(Display* display, XErrorEvent* error) {
    for (XErrorTrap* trap = innermost; trap != nullptr; trap = trap->outer_) {
        if (trap->display_ != display) continue;
        trap->errors_.push_back(describe(display, *error));
        return 0;
    }
    const XErrorHandler previous = previousHandler.load();
    return previous != nullptr ? previous(display, error) : 0;
}

XErrorTrap::XErrorTrap(Display* display) : display_(display), outer_(innermost) {
    // Installed once, before any trap: Xlib keeps one handler for the whole process.
    std::call_once(installed, [] { previousHandler.store(XSetErrorHandler(&trapError)); });
    // Errors of requests made before the trap are not its own.
    XSync(display_, False);
    innermost = this;
}

XErrorTrap::~XErrorTrap() {
    XSync(display_, False);
    innermost = outer_;
}

std::vector<std::string> XErrorTrap::take() {
    XSync(display_, False);
    std::vector<std::string> taken;
    taken.swap(errors_);
    return taken;
}

}  // namespace linuxdesktop

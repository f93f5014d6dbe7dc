#include "Linux/XErrorTrap.h"

#include <atomic>
#include <mutex>
#include <string>

namespace linuxdesktop {

namespace {
thread_local XErrorTrap* innermost = nullptr;
std::atomic<XErrorHandler> previousHandler{nullptr};
std::once_flag installed;

// The request's name: the core protocol's from Xlib's database, an extension's by its name.
std::string requestName(Display* display, unsigned char major, unsigned char minor) {
    if (major < 128) {
        char name[96] = {};
        const std::string code = std::to_string(major);
        XGetErrorDatabaseText(display, "XRequest", code.c_str(), ("request " + code).c_str(), name, sizeof name);
        return name;
    }
    int count = 0;
    char** extensions = XListExtensions(display, &count);
    std::string name = "extension " + std::to_string(major);
    for (int i = 0; i < count; ++i) {
        int opcode = 0;
        int event = 0;
        int error = 0;
        if (XQueryExtension(display, extensions[i], &opcode, &event, &error) && opcode == major) {
            name = extensions[i];
            break;
        }
    }
    if (extensions != nullptr) XFreeExtensionList(extensions);
    return name + " request " + std::to_string(minor);
}
}  // namespace

int trapError(Display* display, XErrorEvent* error) {
    for (XErrorTrap* trap = innermost; trap != nullptr; trap = trap->outer_) {
        if (trap->display_ != display) continue;
        trap->failures_.push_back(XErrorTrap::Failure{error->error_code, error->request_code, error->minor_code});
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
    std::vector<Failure> failures;
    failures.swap(failures_);
    std::vector<std::string> described;
    for (const Failure& failure : failures) {
        char text[160] = {};
        XGetErrorText(display_, failure.errorCode, text, sizeof text);
        described.push_back(std::string(text) + " in " + requestName(display_, failure.requestCode, failure.minorCode));
    }
    return described;
}

}  // namespace linuxdesktop

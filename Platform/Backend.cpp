#include "Platform/Backend.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "Platform/Accessibility.h"
#include "Platform/AppleScript.h"
#include "Platform/Application.h"
#include "Platform/Bundle.h"
#include "Platform/Dispatch.h"
#include "Platform/Events.h"
#include "Platform/InputSources.h"
#include "Platform/Notifications.h"
#include "Platform/ProcessLocal.h"
#include "Platform/RunLoop.h"
#include "Platform/System.h"
#include "Platform/UI/UIBackend.h"
#include "Platform/Unicode.h"
#include "Platform/UserDefaults.h"
#include "Platform/WindowServer.h"
#include "Platform/Workspace.h"

namespace platform {

namespace {
const Backend* installed = nullptr;
// The cleanups of process-wide objects made while the backend is installed.
std::vector<std::function<void()>>& exitCleanups() {
    // Allocated on first use and never deleted, so the list stays usable while other static
    // objects are being destroyed.
    static auto* const cleanups = new std::vector<std::function<void()>>();
    return *cleanups;
}

[[noreturn]] void fail(std::string_view message) {
    std::fprintf(stderr, "platform: %.*s\n", static_cast<int>(message.size()), message.data());
    std::abort();
}

template <class Service>
Service& require(Service* Backend::*member, std::string_view family) {
    if (installed == nullptr) fail("no backend is installed");
    Service* service = installed->*member;
    if (service == nullptr) {
        std::fprintf(stderr, "platform: this backend does not provide %.*s\n", static_cast<int>(family.size()),
                     family.data());
        std::abort();
    }
    return *service;
}
}  // namespace

ScopedBackend::ScopedBackend(const Backend& backend) {
    if (installed != nullptr) fail("a backend is already installed; installations do not nest");
    // Only the address is kept, so the caller's Backend must outlive this object.
    installed = &backend;
}

ScopedBackend::~ScopedBackend() {
    // The process-wide objects go while the services they hold are still there.
    endProcessLocals();
    installed = nullptr;
}

void endProcessLocals() {
    auto& cleanups = exitCleanups();
    while (!cleanups.empty()) {
        // Moved out and removed before it runs, because a cleanup may register another and so
        // reallocate the vector. The last registered goes first: with A then B queued, B runs, and
        // a C that B adds runs before A.
        auto cleanup = std::move(cleanups.back());
        cleanups.pop_back();
        cleanup();
    }
}

void atProcessExit(std::function<void()> cleanup) { exitCleanups().push_back(std::move(cleanup)); }

bool hasBackend() { return installed != nullptr; }

Dispatch& dispatch() { return require(&Backend::dispatch, "Dispatch"); }
RunLoops& runLoops() { return require(&Backend::runLoops, "RunLoop"); }
Application& application() { return require(&Backend::application, "Application"); }
Workspace& workspace() { return require(&Backend::workspace, "Workspace"); }
UserDefaults& userDefaults() { return require(&Backend::userDefaults, "UserDefaults"); }
DistributedNotificationCenter& distributedNotificationCenter() {
    return require(&Backend::distributedNotificationCenter, "Notifications (distributed centre)");
}
NotifyCenters& notifyCenters() { return require(&Backend::notifyCenters, "Notifications (notify centres)"); }
Events& events() { return require(&Backend::events, "Events"); }
InputSources& inputSources() { return require(&Backend::inputSources, "InputSources"); }
Accessibility& accessibility() { return require(&Backend::accessibility, "Accessibility"); }
WindowServer& windowServer() { return require(&Backend::windowServer, "WindowServer"); }
System& system() { return require(&Backend::system, "System"); }
AppleScripts& appleScripts() { return require(&Backend::appleScripts, "AppleScript"); }
Bundles& bundles() { return require(&Backend::bundles, "Bundle"); }
Unicode& unicode() { return require(&Backend::unicode, "Unicode"); }
namespace ui {
UIBackend& uiBackend() { return require(&Backend::ui, "UI"); }
}  // namespace ui

bool Workspace::isWebBrowser(std::string_view bundleIdentifier) const {
    return std::find(macBrowserBundleIdentifiers.begin(), macBrowserBundleIdentifiers.end(), bundleIdentifier) !=
           macBrowserBundleIdentifiers.end();
}

// The result is a view into the caller's characters and must not outlive them. "/a/b/" loses its
// trailing slash and gives "b", a name without a slash comes back whole, and "/" gives an empty
// view.
std::string_view lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace platform

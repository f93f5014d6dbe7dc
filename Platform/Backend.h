// Installing a platform backend: the services behind the process-wide accessors. A backend is
// installed once at start (a test installs a fresh simulated desktop per test); installations
// do not nest.
#pragma once

namespace platform {

class Dispatch;
class RunLoops;
class Application;
class Workspace;
class UserDefaults;
class DistributedNotificationCenter;
class NotifyCenters;
class Events;
class InputSources;
class Accessibility;
class WindowServer;
class System;
class AppleScripts;
class Bundles;
class Unicode;
namespace ui {
class UIBackend;
}

// The services of one backend. A family a backend does not provide is null; using it stops
// the process with a message that names the family.
struct Backend {
    Dispatch* dispatch = nullptr;
    RunLoops* runLoops = nullptr;
    Application* application = nullptr;
    Workspace* workspace = nullptr;
    UserDefaults* userDefaults = nullptr;
    DistributedNotificationCenter* distributedNotificationCenter = nullptr;
    NotifyCenters* notifyCenters = nullptr;
    Events* events = nullptr;
    InputSources* inputSources = nullptr;
    Accessibility* accessibility = nullptr;
    WindowServer* windowServer = nullptr;
    System* system = nullptr;
    AppleScripts* appleScripts = nullptr;
    Bundles* bundles = nullptr;
    Unicode* unicode = nullptr;
    ui::UIBackend* ui = nullptr;
};

// Installs a backend for its lifetime. Constructing one while another is installed stops the
// process: two desktops at once is always a fault.
class ScopedBackend {
public:
    explicit ScopedBackend(const Backend& backend);
    ~ScopedBackend();
    ScopedBackend(const ScopedBackend&) = delete;
    ScopedBackend& operator=(const ScopedBackend&) = delete;
};

bool hasBackend();

}  // namespace platform

// Running applications on the Linux desktop, from the window manager's client list (EWMH
// _NET_CLIENT_LIST, _NET_WM_PID): one application per process that has a window, identified by
// its GTK application id (_GTK_APPLICATION_ID) or else its WM_CLASS class. The frontmost one
// owns the window with the keyboard's focus, heard from the clients' focus events (the window
// manager's _NET_ACTIVE_WINDOW follows the focus only later; it answers when the focus names no
// process).
// The companion counts as running while a process owns its bundle identifier as a well-known
// name on the session bus (as a GTK application owns its id). Launches and quits follow the
// client list and the bus. Reads from any queue hand out shared snapshots; the X connection and
// the bus are heard on the main thread's loop.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Linux/LinuxBrowsers.h"
#include "Linux/Problem.h"
#include "Platform/ObserverList.h"
#include "Platform/Workspace.h"

typedef struct xcb_connection_t xcb_connection_t;

namespace linuxdesktop {

// One top-level window as the window manager lists it.
struct ClientWindow {
    platform::ProcessId pid = 0;  // 0: the window names no process (_NET_WM_PID absent)
    std::optional<std::string> gtkApplicationId;
    std::optional<std::string> wmClass;  // the class part of WM_CLASS
    std::optional<std::string> executablePath;
};

// The applications of a client list, in its order: one per process, the first of its windows
// naming it; windows without a process are left out.
std::vector<platform::RunningApplication> applicationsOfWindows(std::span<const ClientWindow> windows);

class LinuxWorkspace : public platform::Workspace {
public:
    // The agent itself (pid, bundle identifier, name, executable) is listed as well. Without an
    // X connection the list holds only the agent and the companions on the bus.
    LinuxWorkspace(platform::RunningApplication agent, std::vector<std::string> companionNames);
    ~LinuxWorkspace() override;
    LinuxWorkspace(const LinuxWorkspace&) = delete;
    LinuxWorkspace& operator=(const LinuxWorkspace&) = delete;

    // Opens the display and hears it on the main loop (call on the main thread); the problem
    // when it cannot be opened.
    MaybeProblem connectDisplay();
    // Watches the companion's names on the session bus (main thread).
    void watchSessionBus(GDBusConnection* bus);
    // Called once when the display's connection breaks (main thread).
    void setDisplayLostHandler(std::function<void()> handler) { displayLostHandler_ = std::move(handler); }
    // Whether a companion's name has had an owner since the bus was watched.
    bool hasSeenCompanion() const { return hasSeenCompanion_; }
    // Whether the bus has answered for every companion name (before that, absent means unknown).
    bool knowsCompanions() const;
    // Whether a window manager keeps the EWMH client list (else top-level windows are read).
    bool hasWindowManagerList() const { return hasClientList_; }

    platform::ApplicationList runningApplications() override { return apps_.load(std::memory_order_acquire); }
    platform::ApplicationRef frontmostApplication() override { return frontmost_.load(std::memory_order_acquire); }
    platform::ApplicationRef currentApplication() override { return agent_; }
    platform::ApplicationRef runningApplication(platform::ProcessId pid) override;
    // g_app_info_launch_default_for_uri; false for what is not a URL or what nothing handles.
    bool openURL(std::string_view url) override;
    // org.freedesktop.FileManager1 ShowItems with the paths as file URIs.
    void revealInFileViewer(std::span<const std::string> paths) override;
    // Told on the main thread when the keyboard's owner (the frontmost application, as above)
    // becomes another process or application, or none.
    [[nodiscard]] platform::ObservationRef observeFrontmostApplication(
        std::function<void(const platform::ApplicationRef&)> handler) override;
    bool isWebBrowser(std::string_view bundleIdentifier) const override { return isWebBrowserName(bundleIdentifier); }

    // Reads the window manager's lists again and publishes what changed (main thread).
    void refresh();

    struct BusName;

private:
    void publish();
    void askOwnerProcess(BusName& watched);
    // Handles every event that has come, xcb's queue included; false once the display is gone.
    bool takeDisplayEvents();
    void readWindows();
    void readActive();

    platform::ApplicationRef agent_;
    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
    struct Atoms;
    std::unique_ptr<Atoms> atoms_;
    unsigned displayWatch_ = 0;
    bool hasClientList_ = false;
    std::vector<platform::RunningApplication> windowApps_;
    std::optional<platform::ProcessId> activePid_;
    std::vector<std::unique_ptr<BusName>> busNames_;
    GDBusConnection* bus_ = nullptr;
    std::function<void()> displayLostHandler_;
    bool hasSeenCompanion_ = false;
    // Answers that come after the workspace went find this expired.
    std::shared_ptr<bool> isAlive_ = std::make_shared<bool>(true);
    std::atomic<platform::ApplicationList> apps_;
    std::atomic<platform::ApplicationRef> frontmost_;
    // Told on the main thread, where the display is heard.
    platform::ObserverList<platform::ApplicationRef> frontmostObservers_{
        [](platform::Task task) { platform::mainQueue()->async(std::move(task)); }};
};

}  // namespace linuxdesktop

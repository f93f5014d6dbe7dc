// The real Linux desktop as one backend: every platform family over X11, the session bus, GTK 3
// and the user's files, installed for the life of the object (one at a time). Made and used on
// the main thread, whose default GLib main context runs the main queue.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Linux/LinuxEnding.h"
#include "Linux/Problem.h"
#include "Platform/Application.h"
#include "Platform/Backend.h"

namespace platform {
class Unicode;
}

namespace linuxdesktop {

class LinuxDispatch;
class LinuxRunLoops;
class LinuxApplication;
class LinuxWorkspace;
class LinuxUserDefaults;
class LinuxNotifications;
class LinuxNotifyCenters;
class LinuxSystem;
class LinuxBundles;
class LinuxAppleScripts;
class LinuxWindowServer;
class LinuxUI;
class XEvents;
class IBusInputSources;
class AtspiAccessibility;

// The X modifier masks (as X's state bits: ShiftMask 1 … Mod5Mask 128).
inline constexpr std::uint32_t kMod1Mask = 1 << 3;
inline constexpr std::uint32_t kMod3Mask = 1 << 5;
inline constexpr std::uint32_t kMod4Mask = 1 << 6;
inline constexpr std::uint32_t kMod5Mask = 1 << 7;

struct LinuxDesktopOptions {
    // The agent's bundle ("…/VanekeyAgent.app") and the installed one that removal deletes.
    std::filesystem::path mainBundle;
    std::filesystem::path installedBundle;
    // The settings folder; empty: ${XDG_CONFIG_HOME:-$HOME/.config}/vanekey.
    std::filesystem::path settingsFolder;
    // The X modifier that stands for the platform's Fn flag (no Fn key reaches X).
    std::uint32_t fnModifierMask = kMod4Mask;
    // The window system (with the input families: events, accessibility, input sources) and
    // the session bus: off for a desktop without either.
    bool useDisplay = true;
    bool useSessionBus = true;
    // The companion's bundle identifiers, each a well-known name on the session bus that the
    // companion owns while it runs.
    std::vector<std::string> companionBusNames;
    // The agent's own name on the session bus, held for the process's life (one agent a
    // session); empty: none.
    std::string agentBusName;
};

// What the start-up check found beside the services.
enum class Startup {
    ready,
    // Another agent holds the agent's name on the session bus: this one has nothing to do.
    anotherAgentRuns,
};

// The bundle an installed program was built for (<prefix>/lib/vanekey/VanekeyAgent.app).
std::filesystem::path installedBundlePath();

class LinuxDesktop {
public:
    explicit LinuxDesktop(LinuxDesktopOptions options);
    ~LinuxDesktop();
    LinuxDesktop(const LinuxDesktop&) = delete;
    LinuxDesktop& operator=(const LinuxDesktop&) = delete;

    // The start-up check, the one place that reaches the desktop's services: the X display and
    // its extensions, the session bus, the accessibility bus, the input method framework, each
    // within a deadline and each joined once, then handed to its family. The first service
    // missing, said so that a person knows what to install or start. Main thread, once.
    Result<Startup> connect();

    // The agent's delegate, told of the termination.
    void setDelegate(std::shared_ptr<platform::ApplicationDelegate> delegate) { delegate_ = std::move(delegate); }
    // Why a termination the agent asks for happens, when the backend has not seen a reason of
    // its own (a signal, a lost service): the composition knows the companion's protocol.
    void setEndReasonHandler(std::function<EndReason()> handler) { endReasonHandler_ = std::move(handler); }
    // terminate: applicationWillTerminate, pending settings and posts written out, the reason
    // said, and the process ends with the reason's status.
    [[noreturn]] void endProcess();

    const LinuxDesktopOptions& options() const { return options_; }
    LinuxDispatch& dispatch() { return *dispatch_; }
    LinuxWorkspace& workspace() { return *workspace_; }
    LinuxUserDefaults& userDefaults() { return *userDefaults_; }
    LinuxNotifications& notifications() { return *notifications_; }
    LinuxUI& ui() { return *ui_; }
    // Null without the display.
    XEvents* events() { return events_.get(); }
    GDBusConnection* sessionBus() const { return sessionBus_; }

private:
    MaybeProblem connectDisplay();
    MaybeProblem connectSessionBus();
    Result<Startup> claimSession();
    MaybeProblem connectInputFamilies();
    void install();

    LinuxDesktopOptions options_;
    std::shared_ptr<platform::ApplicationDelegate> delegate_;
    std::function<EndReason()> endReasonHandler_;
    GDBusConnection* sessionBus_ = nullptr;
    std::unique_ptr<LinuxDispatch> dispatch_;
    std::unique_ptr<LinuxRunLoops> runLoops_;
    std::unique_ptr<LinuxApplication> application_;
    std::unique_ptr<LinuxSystem> system_;
    std::unique_ptr<LinuxBundles> bundles_;
    std::unique_ptr<LinuxWorkspace> workspace_;
    std::unique_ptr<LinuxUserDefaults> userDefaults_;
    std::unique_ptr<LinuxNotifications> notifications_;
    std::unique_ptr<LinuxNotifyCenters> notifyCenters_;
    std::unique_ptr<LinuxAppleScripts> appleScripts_;
    std::unique_ptr<LinuxWindowServer> windowServer_;
    std::unique_ptr<LinuxUI> ui_;
    std::unique_ptr<platform::Unicode> unicode_;
    std::unique_ptr<XEvents> events_;
    std::unique_ptr<IBusInputSources> inputSources_;
    std::unique_ptr<AtspiAccessibility> accessibility_;
    platform::Backend backend_;
    std::unique_ptr<platform::ScopedBackend> installation_;
};

}  // namespace linuxdesktop

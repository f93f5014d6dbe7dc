#include "Linux/LinuxDesktop.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "Linux/AtspiAccessibility.h"
#include "Linux/IBusInputSources.h"
#include "Linux/LinuxAppleScripts.h"
#include "Linux/LinuxApplication.h"
#include "Linux/LinuxBundles.h"
#include "Linux/LinuxDispatch.h"
#include "Linux/LinuxNotifications.h"
#include "Linux/LinuxRunLoops.h"
#include "Linux/LinuxSystem.h"
#include "Linux/LinuxUI.h"
#include "Linux/LinuxUserDefaults.h"
#include "Linux/LinuxWindowServer.h"
#include "Linux/LinuxWorkspace.h"
#include "Linux/XEvents.h"
#include "Platform/Unicode.h"
#include "Platform/Value.h"
#include "Unicode/IcuUnicode.h"

#ifndef VANEKEY_INSTALLED_BUNDLE
#define VANEKEY_INSTALLED_BUNDLE "/usr/local/lib/vanekey/VanekeyAgent.app"
#endif

namespace linuxdesktop {

namespace fs = std::filesystem;

fs::path installedBundlePath() { return VANEKEY_INSTALLED_BUNDLE; }

namespace {
// The agent as the workspace lists it: its process and what its bundle says of it.
platform::RunningApplication agentApplication(platform::Bundle& bundle) {
    platform::RunningApplication agent;
    agent.processIdentifier = static_cast<platform::ProcessId>(getpid());
    if (auto info = bundle.infoDictionary()) {
        if (auto identifier = platform::stringFor(*info, "CFBundleIdentifier")) agent.bundleIdentifier = *identifier;
        if (auto name = platform::stringFor(*info, "CFBundleName")) agent.localizedName = *name;
    }
    std::error_code error;
    auto executable = fs::read_symlink("/proc/self/exe", error);
    if (!error) agent.executablePath = executable.string();
    return agent;
}
}  // namespace

LinuxDesktop::LinuxDesktop(LinuxDesktopOptions options) : options_(std::move(options)) {
    if (options_.installedBundle.empty()) options_.installedBundle = installedBundlePath();
    dispatch_ = std::make_unique<LinuxDispatch>();
    runLoops_ = std::make_unique<LinuxRunLoops>();
    application_ = std::make_unique<LinuxApplication>([this] { endProcess(); });
    system_ = std::make_unique<LinuxSystem>();
    bundles_ = std::make_unique<LinuxBundles>(options_.mainBundle, options_.installedBundle);
    const fs::path home = system_->homeDirectory();
    if (options_.settingsFolder.empty()) options_.settingsFolder = settingsFolder(std::getenv("XDG_CONFIG_HOME"), home);
    workspace_ =
        std::make_unique<LinuxWorkspace>(agentApplication(*bundles_->mainBundle()), options_.companionBusNames);
    userDefaults_ = std::make_unique<LinuxUserDefaults>(
        options_.settingsFolder, *dispatch_,
        [system = system_.get()](std::string_view line) { system->writeSystemLogLine(line); });
    notifications_ = std::make_unique<LinuxNotifications>(*dispatch_, home);
    notifyCenters_ = std::make_unique<LinuxNotifyCenters>(*dispatch_, *notifications_);
    appleScripts_ = std::make_unique<LinuxAppleScripts>();
    windowServer_ = std::make_unique<LinuxWindowServer>();
    ui_ = std::make_unique<LinuxUI>(*dispatch_);
    unicode_ = std::make_unique<unicode::IcuUnicode>();
    if (options_.useDisplay) {
        XEventsOptions eventOptions;
        eventOptions.functionModifierMask = options_.fnModifierMask;
        events_ = std::make_unique<XEvents>(dispatch_->mainQueue(), eventOptions);
        accessibility_ = std::make_unique<AtspiAccessibility>();
    }
    inputSources_ = std::make_unique<IBusInputSources>();
    // A key the tap does not hold cannot be forced, so its read of the current source (which
    // only decides a log line) is answered from the engine IBus last told of: no bus call beside
    // ibus-daemon's own handling of that key. Held keys, clicks and restores ask the daemon.
    if (events_) {
        inputSources_->setCachedReadHandler([events = events_.get()] { return events->isRunningUnheldKeyCallback(); });
    }

    backend_.dispatch = dispatch_.get();
    backend_.runLoops = runLoops_.get();
    backend_.application = application_.get();
    backend_.workspace = workspace_.get();
    backend_.userDefaults = userDefaults_.get();
    backend_.distributedNotificationCenter = notifications_.get();
    backend_.notifyCenters = notifyCenters_.get();
    backend_.windowServer = windowServer_.get();
    backend_.system = system_.get();
    backend_.appleScripts = appleScripts_.get();
    backend_.bundles = bundles_.get();
    backend_.ui = ui_.get();
    backend_.unicode = unicode_.get();
    backend_.events = events_.get();
    backend_.accessibility = accessibility_.get();
    backend_.inputSources = inputSources_.get();
    installation_ = std::make_unique<platform::ScopedBackend>(backend_);
}

LinuxDesktop::~LinuxDesktop() {
    installation_.reset();
    if (sessionBus_) g_object_unref(sessionBus_);
}

std::optional<std::string> LinuxDesktop::connect() {
    if (options_.useSessionBus) {
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (address == nullptr || *address == '\0') {
            return std::string(
                "no session bus: DBUS_SESSION_BUS_ADDRESS is not set. Start the agent inside your "
                "desktop session, or under dbus-run-session (package dbus-daemon)");
        }
        GError* error = nullptr;
        sessionBus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (sessionBus_ == nullptr) {
            std::string reason = std::string("no session bus: ") + (error ? error->message : "cannot connect") +
                                 ". Start the agent inside your desktop session, or under dbus-run-session";
            if (error) g_error_free(error);
            return reason;
        }
        // A bus that goes away ends the session: the agent stays, says so once, and its posts
        // stay inside it; without the bus the companion counts as gone.
        g_dbus_connection_set_exit_on_close(sessionBus_, FALSE);
        g_signal_connect(sessionBus_, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer) {
                             std::fprintf(stderr, "vanekey-agent: the session bus went away\n");
                         }),
                         nullptr);
        std::string reason;
        if (!notifications_->joinSessionBus(reason)) return "no session bus for notifications: " + reason;
        workspace_->watchSessionBus(sessionBus_);
    }
    if (options_.useDisplay) {
        std::string reason;
        if (!workspace_->connectDisplay(reason)) {
            return "no X display: " + reason + ". The agent needs an X11 session (or Xvfb, package xvfb)";
        }
    }
    return std::nullopt;
}

void LinuxDesktop::endProcess() {
    requireMainThread("NSApplication terminate:");
    if (delegate_) {
        delegate_->applicationWillTerminate(
            platform::Notification{"NSApplicationWillTerminateNotification", std::nullopt, nullptr});
    }
    userDefaults_->flushAll();
    // The companion hears what was posted last (the removal's answer) before the process goes.
    notifications_->flush();
    if (sessionBus_) g_dbus_connection_flush_sync(sessionBus_, nullptr, nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    // No destructor runs: the other queues' threads may still be inside their work, which
    // ends with the process, as the platform's exit ends it.
    std::_Exit(0);
}

}  // namespace linuxdesktop

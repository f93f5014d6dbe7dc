#include "Linux/LinuxDesktop.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "Linux/AtspiAccessibility.h"
#include "Linux/BusConnection.h"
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
#include "Linux/SetAsideEngineNote.h"
#include "Linux/XEvents.h"
#include "Platform/Unicode.h"
#include "Platform/Value.h"
#include "Unicode/IcuUnicode.h"

// Last: its macros (Success, Status, ...) would rename what the headers above declare.
#include <X11/Xlib.h>

#ifndef VANEKEY_INSTALLED_BUNDLE
#define VANEKEY_INSTALLED_BUNDLE "/usr/local/lib/vanekey/VanekeyAgent.app"
#endif

namespace linuxdesktop {

namespace fs = std::filesystem;

fs::path installedBundlePath() { return VANEKEY_INSTALLED_BUNDLE; }

namespace {
// The start-up check waits this long for each service: a login session may start them late.
constexpr std::chrono::milliseconds kStartupDeadline{3000};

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
    install();
}

void LinuxDesktop::install() {
    installation_.reset();
    installation_ = std::make_unique<platform::ScopedBackend>(backend_);
}

LinuxDesktop::~LinuxDesktop() {
    installation_.reset();
    if (sessionBus_) g_object_unref(sessionBus_);
}

Result<Startup> LinuxDesktop::connect() {
    if (options_.useDisplay) {
        if (MaybeProblem problem = connectDisplay()) return *problem;
    }
    if (options_.useSessionBus) {
        if (MaybeProblem problem = connectSessionBus()) return *problem;
    }
    if (options_.useDisplay) {
        if (MaybeProblem problem = connectInputFamilies()) return *problem;
    }
    // Before anything is grabbed: a second agent leaves the keys to the first.
    Result<Startup> claimed = claimSession();
    if (!claimed || claimed.value() != Startup::ready) return claimed;
    if (inputSources_) {
        // An agent killed while it forced a key left the user's engine set aside: given back.
        inputSources_->keepSetAsideEngineIn(std::make_unique<SetAsideEngineNote>(SetAsideEngineNote::defaultPath()));
        if (std::optional<std::string> given = inputSources_->giveBackSetAsideEngine()) {
            std::fprintf(stderr, "vanekey-agent: selected %s again, which an earlier agent had set aside for a key\n",
                         given->c_str());
        }
    }
    if (options_.useSessionBus) {
        if (MaybeProblem problem = notifications_->joinSessionBus()) return *problem;
        workspace_->watchSessionBus(sessionBus_);
    }
    if (options_.useDisplay) {
        XEventsOptions eventOptions;
        eventOptions.functionModifierMask = options_.fnModifierMask;
        events_ = std::make_unique<XEvents>(dispatch_->mainQueue(), eventOptions);
        // A key the tap does not hold cannot be forced, so its read of the current source
        // (which only decides a log line) is answered from the engine IBus last told of: no bus
        // call beside ibus-daemon's own handling of that key. Held keys, clicks and restores
        // ask the daemon.
        inputSources_->setCachedReadHandler([events = events_.get()] { return events->isRunningUnheldKeyCallback(); });
        if (MaybeProblem problem = workspace_->connectDisplay()) return *problem;
        workspace_->setDisplayLostHandler([] { endAtOnce(EndReason{"the X server went away", kLostService}); });
    }
    backend_.events = events_.get();
    backend_.accessibility = accessibility_.get();
    backend_.inputSources = inputSources_.get();
    install();
    return Startup::ready;
}

MaybeProblem LinuxDesktop::connectDisplay() {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* session = std::getenv("XDG_SESSION_TYPE");
    const bool hasX = display != nullptr && *display != '\0';
    if (!hasX &&
        ((wayland != nullptr && *wayland != '\0') || (session != nullptr && std::string(session) == "wayland"))) {
        return services::waylandOnly();
    }
    if (!hasX) return services::noDisplay("DISPLAY is not set");
    // Several families talk to X from threads of their own.
    XInitThreads();
    if (!gtk_init_check(nullptr, nullptr)) return services::noDisplay(std::string(display) + " cannot be opened");
    if (std::optional<std::string> missing = XEvents::probe()) return services::noDisplay(*missing);
    // Any X connection that breaks ends the agent with its reason, not in Xlib's own exit.
    XSetIOErrorHandler([](Display*) -> int { endAtOnce(EndReason{"the X server went away", kLostService}); });
    return std::nullopt;
}

MaybeProblem LinuxDesktop::connectSessionBus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') return services::noSessionBus("DBUS_SESSION_BUS_ADDRESS is not set");
    Result<BusRef> bus = sessionBusWithin(kStartupDeadline);
    if (!bus) return services::noSessionBus(bus.problem().failed);
    sessionBus_ = bus.value().release();
    // A bus that goes away ends the session: the companion counts as gone, and the agent ends
    // with this reason.
    g_dbus_connection_set_exit_on_close(sessionBus_, FALSE);
    g_signal_connect(sessionBus_, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer) {
                         noteEndReason(EndReason{"the session bus went away", kLostService});
                     }),
                     nullptr);
    return std::nullopt;
}

MaybeProblem LinuxDesktop::connectInputFamilies() {
    auto accessibility = AtspiAccessibility::connect(kStartupDeadline);
    if (!accessibility) return accessibility.problem();
    accessibility_ = std::move(accessibility.value());
    auto inputSources = IBusInputSources::connect(kStartupDeadline);
    if (!inputSources) return inputSources.problem();
    inputSources_ = std::move(inputSources.value());
    return std::nullopt;
}

Result<Startup> LinuxDesktop::claimSession() {
    if (options_.agentBusName.empty() || sessionBus_ == nullptr) return Startup::ready;
    constexpr guint32 kDoNotQueue = 0x4;  // DBUS_NAME_FLAG_DO_NOT_QUEUE
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        sessionBus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", options_.agentBusName.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kStartupDeadline.count()), nullptr, &error);
    if (reply == nullptr) {
        Problem problem =
            services::noSessionBus(services::silent("RequestName", static_cast<int>(kStartupDeadline.count())));
        if (error != nullptr) problem = services::noSessionBus(std::string("RequestName: ") + error->message);
        g_clear_error(&error);
        return problem;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // 1: the primary owner now; 4: already its owner. 3 (DBUS_REQUEST_NAME_REPLY_EXISTS): another.
    return result == 1 || result == 4 ? Startup::ready : Startup::anotherAgentRuns;
}

void LinuxDesktop::endProcess() {
    requireMainThread("NSApplication terminate:");
    // A reason the backend saw (a signal, a lost bus) comes before what the agent asked.
    std::optional<EndReason> noted = notedEndReason();
    const EndReason reason = noted ? *noted : endReasonHandler_ ? endReasonHandler_() : EndReason{"asked to quit", 0};
    if (delegate_) {
        delegate_->applicationWillTerminate(
            platform::Notification{"NSApplicationWillTerminateNotification", std::nullopt, nullptr});
    }
    // What the delegate gave back is no longer set aside.
    if (inputSources_) inputSources_->endSetAside();
    userDefaults_->flushAll();
    // The companion hears what was posted last (the removal's answer) before the process goes.
    notifications_->flush();
    if (sessionBus_) g_dbus_connection_flush_sync(sessionBus_, nullptr, nullptr);
    std::fflush(stdout);
    // No destructor runs: the other queues' threads may still be inside their work, which
    // ends with the process, as the platform's exit ends it.
    endAtOnce(reason);
}

}  // namespace linuxdesktop

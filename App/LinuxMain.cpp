// The application main of vanekey-agent: the agent on the user's real X11 desktop. Builds the
// Linux backend, whose start-up check says which service is missing; waits a bounded time for a
// companion that is still starting; makes the delegate and runs the default GLib main loop until
// the agent terminates, saying why it ends.
#include <glib.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Companion/Protocol.h"
#include "Linux/LinuxBundles.h"
#include "Linux/LinuxDesktop.h"
#include "Linux/LinuxEnding.h"
#include "Linux/LinuxWorkspace.h"
#include "Linux/XEvents.h"
#include "Platform/Application.h"
#include "Platform/Dispatch.h"
#include "Platform/Notifications.h"
#include "Platform/Workspace.h"

namespace {

namespace fs = std::filesystem;

constexpr int kMissingService = 2;
constexpr int kDefaultCompanionWaitSeconds = 20;

const std::map<std::string, std::uint32_t>& modifierNames() {
    // X's modifier state bits by the names X gives them (Shift 1 ... Mod5 128); super is Mod4.
    static const std::map<std::string, std::uint32_t> names{
        {"shift", 1u << 0}, {"lock", 1u << 1}, {"control", 1u << 2}, {"alt", 1u << 3},   {"mod1", 1u << 3},
        {"mod2", 1u << 4},  {"mod3", 1u << 5}, {"mod4", 1u << 6},    {"super", 1u << 6}, {"mod5", 1u << 7},
    };
    return names;
}

std::optional<std::uint32_t> modifierNamed(std::string name) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = modifierNames().find(name);
    if (it == modifierNames().end()) return std::nullopt;
    return it->second;
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool isCompanionRunning() {
    platform::ApplicationList apps = platform::workspace().runningApplications();
    if (!apps) return false;
    return std::any_of(apps->begin(), apps->end(), [](const platform::ApplicationRef& app) {
        return std::any_of(companion::bundles::companionPrefixes.begin(), companion::bundles::companionPrefixes.end(),
                           [&](std::string_view prefix) {
                               return app->bundleIdentifier && app->bundleIdentifier->starts_with(prefix);
                           });
    });
}

// What the agent hears of the companion that decides why it ends; kept on the main queue.
struct Farewell {
    bool heardQuit = false;
    bool heardRemoval = false;
    int companionWaitSeconds = 0;
    std::vector<platform::ObservationRef> observers;
};

// Listens before the agent does: a request's reason is known when the agent acts on it.
void listenForEndings(Farewell& farewell) {
    auto& center = platform::distributedNotificationCenter();
    farewell.observers.push_back(
        center.addObserver(std::string(companion::notifications::terminateVanekeyAgent),
                           std::string(companion::bundles::agent), platform::SuspensionBehavior::deliverImmediately,
                           [&farewell](const platform::Notification&) { farewell.heardQuit = true; }));
    farewell.observers.push_back(
        center.addObserver(std::string(companion::notifications::uninstallVanekeyAgent), std::nullopt,
                           platform::SuspensionBehavior::deliverImmediately,
                           [&farewell](const platform::Notification&) { farewell.heardRemoval = true; }));
}

linuxdesktop::EndReason reasonOf(const Farewell& farewell, linuxdesktop::LinuxWorkspace& workspace) {
    if (farewell.heardQuit) return {"the companion asked the agent to quit", 0};
    if (!isCompanionRunning()) {
        if (workspace.hasSeenCompanion()) return {"the companion quit (its name left the session bus)", 0};
        return {"no companion runs (waited " + std::to_string(farewell.companionWaitSeconds) +
                    " s for one to start; start it with `vanekey-companion --real-desktop run`)",
                0};
    }
    if (farewell.heardRemoval) return {"removed at the companion's request", 0};
    return {"asked to quit", 0};
}

// Launches the agent once the companion runs, or once `waitSeconds` have passed without one
// (the agent then ends by its own check). Said in one line when it has to wait.
void launchWithCompanion(const platform::DelegateFactory& factory, linuxdesktop::LinuxDesktop& desktop,
                         int waitSeconds) {
    struct Waiting {
        std::shared_ptr<platform::ApplicationDelegate> delegate;
        linuxdesktop::LinuxWorkspace* workspace;
        std::chrono::steady_clock::time_point giveUpAt;
        bool hasSaid = false;
        int waitSeconds;
    };
    auto delegate = factory();
    desktop.setDelegate(delegate);
    auto* waiting =
        new Waiting{delegate, &desktop.workspace(),
                    std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds), false, waitSeconds};
    auto tick = [](gpointer data) -> gboolean {
        auto& state = *static_cast<Waiting*>(data);
        const bool isKnown = state.workspace->knowsCompanions();
        const bool runs = isKnown && isCompanionRunning();
        if (!runs && std::chrono::steady_clock::now() < state.giveUpAt) {
            if (isKnown && !state.hasSaid) {
                state.hasSaid = true;
                std::fprintf(stderr, "vanekey-agent: waiting up to %d s for the companion to start\n",
                             state.waitSeconds);
            }
            return G_SOURCE_CONTINUE;
        }
        state.delegate->applicationDidFinishLaunching(
            platform::Notification{"NSApplicationDidFinishLaunchingNotification", std::nullopt, nullptr});
        delete &state;
        return G_SOURCE_REMOVE;
    };
    if (tick(waiting) == G_SOURCE_CONTINUE) g_timeout_add(100, tick, waiting);
}

}  // namespace

int platform::applicationMain(int argc, char** argv, DelegateFactory makeDelegate) {
    // First: a signal during the start-up check ends the process at once, with its reason.
    linuxdesktop::handleTerminationSignals([] { platform::application().terminate(nullptr); });
    CLI::App cli{
        "Runs the Vanekey agent on your X11 desktop: it switches IBus input methods by the focused "
        "field, forces English punctuation where the companion asks, and records places by an "
        "Fn-click. Exits 2 when the desktop lacks what it needs at start, 1 when a service it needs goes away, and 0 "
        "when "
        "its companion or a signal ends it; says why in one line.",
        "vanekey-agent"};
    const std::string fromEnvironment = environment("VANEKEY_FN_MODIFIER");
    std::string fnModifier = fromEnvironment.empty() ? "super" : fromEnvironment;
    auto* fnFlag = cli.add_option("--fn-modifier", fnModifier,
                                  "the modifier held for the Fn key, which X never sees: super (the default, Mod4), "
                                  "shift, lock, control, alt, mod1 to mod5 (also VANEKEY_FN_MODIFIER)")
                       ->capture_default_str();
    int companionWait = kDefaultCompanionWaitSeconds;
    cli.add_option("--companion-wait", companionWait,
                   "seconds to wait at start for a companion that is starting (at login the agent may come first)")
        ->check(CLI::Range(0, 600))
        ->capture_default_str();
    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return cli.exit(error) == 0 ? 0 : kMissingService;
    }
    auto fnMask = modifierNamed(fnModifier);
    if (!fnMask) {
        // Named as the user gave it: the flag, or the variable when no flag was given.
        const std::string given = fnFlag->count() > 0 ? "--fn-modifier" : "VANEKEY_FN_MODIFIER";
        std::fprintf(stderr, "vanekey-agent: %s: \"%s\" is not one of super, shift, lock, control, alt, mod1 to mod5\n",
                     given.c_str(), fnModifier.c_str());
        return kMissingService;
    }
    if (environment("XDG_SESSION_TYPE") == "wayland" && !environment("DISPLAY").empty()) {
        std::fprintf(stderr,
                     "vanekey-agent: a Wayland session with X11 applications (Xwayland): only X11 applications are "
                     "seen and switched\n");
    }

    linuxdesktop::LinuxDesktopOptions options;
    std::error_code error;
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error) executable = fs::absolute(argv[0]);
    options.installedBundle = linuxdesktop::installedBundlePath();
    options.mainBundle = linuxdesktop::locateAgentBundle(executable, options.installedBundle);
    options.fnModifierMask = *fnMask;
    options.companionBusNames = {std::string(companion::bundles::directEdition),
                                 std::string(companion::bundles::storeEdition)};
    options.agentBusName = std::string(companion::bundles::agent);
    linuxdesktop::LinuxDesktop desktop(options);
    auto started = desktop.connect();
    if (!started) {
        linuxdesktop::sayWhyItEnds({started.problem().message(), kMissingService});
        return kMissingService;
    }
    if (started.value() == linuxdesktop::Startup::anotherAgentRuns) {
        std::fprintf(stderr,
                     "vanekey-agent: another agent already runs in this session (it owns %s on the session bus); "
                     "this one ends\n",
                     std::string(companion::bundles::agent).c_str());
        return 0;
    }

    auto farewell = std::make_unique<Farewell>();
    farewell->companionWaitSeconds = companionWait;
    listenForEndings(*farewell);
    desktop.setEndReasonHandler([&farewell, &desktop] { return reasonOf(*farewell, desktop.workspace()); });
    const DelegateFactory factory = std::move(makeDelegate);
    launchWithCompanion(factory, desktop, companionWait);
    // One line once the mouse monitor and the key tap are armed, for whoever waits for the agent
    // (the tap is armed when the accessibility bus is enabled).
    g_timeout_add(
        50,
        [](gpointer events) -> gboolean {
            if (!static_cast<linuxdesktop::XEvents*>(events)->isKeyTapArmed()) return G_SOURCE_CONTINUE;
            std::fprintf(stderr, "vanekey-agent: ready\n");
            return G_SOURCE_REMOVE;
        },
        desktop.events());
    linuxdesktop::noteMainLoopRuns();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return 0;
}

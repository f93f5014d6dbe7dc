// Runs the contract suite (tests/contract) on the real Linux desktop of the session it runs in
// (scripts/desktop-session.sh): each test gets a fresh backend with its own settings folder;
// launching an application starts a bare X client, and trust is the accessibility bus's
// IsEnabled. What a person sets on a real machine and a test cannot withdraw (accessibility,
// while the desktop's session runs) is left as it is and such cases are skipped.
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Linux/LinuxDesktop.h"
#include "Linux/LinuxDispatch.h"
#include "contract/Machine.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

class LinuxMachine : public contract::Machine {
public:
    LinuxMachine() : folder_(makeFolder()), desktop_(options(folder_)) {
        if (auto started = desktop_.connect(); !started) {
            std::fprintf(stderr, "contract binding: %s\n", started.problem().message().c_str());
            std::abort();
        }
    }
    ~LinuxMachine() override {
        for (auto pid : children_) quitApplication(pid);
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    LinuxMachine(const LinuxMachine&) = delete;
    LinuxMachine& operator=(const LinuxMachine&) = delete;

    void runFor(platform::Duration span) override {
        const platform::Time deadline = linuxdesktop::monotonicNow() + span;
        bool done = false;
        const guint timer = g_timeout_add(
            static_cast<guint>(std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(span).count())),
            [](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &done);
        while (!done || linuxdesktop::monotonicNow() < deadline) g_main_context_iteration(nullptr, TRUE);
        (void)timer;
    }

    platform::ProcessId launchApplication(const std::string& bundleIdentifier, const std::string& name) override {
        std::vector<std::string> words{VANEKEY_X_CLIENT_APP, bundleIdentifier, name};
        std::vector<char*> argv;
        argv.reserve(words.size() + 1);
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 0;
        children_.push_back(pid);
        return static_cast<platform::ProcessId>(pid);
    }

    void quitApplication(platform::ProcessId pid) override {
        auto it = std::find(children_.begin(), children_.end(), pid);
        if (it == children_.end()) return;
        children_.erase(it);
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
    }

    // Asks the window manager to bring the application's window (in its client list) forward.
    bool activateApplication(platform::ProcessId pid) override {
        xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
        const bool sent = xcb_connection_has_error(connection) == 0 && focusWindowOf(connection, pid);
        xcb_disconnect(connection);
        return sent;
    }

    // IBus has the engines it has: a case takes one of those.
    bool installInputSource(const std::string&, const std::string&) override { return false; }

    // Turning accessibility on is what a person does in the desktop's settings (org.a11y.Status
    // IsEnabled); withdrawing it is left alone, and on X11 a tap needs no trust anyway.
    bool setAccessibilityTrust(bool trusted) override {
        if (!trusted) return false;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            desktop_.sessionBus(), "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
            g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
        if (error) g_error_free(error);
        if (reply == nullptr) return false;
        g_variant_unref(reply);
        return true;
    }

private:
    static xcb_atom_t atom(xcb_connection_t* connection, const std::string& name) {
        auto* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
        const xcb_atom_t found = reply != nullptr ? reply->atom : XCB_NONE;
        std::free(reply);
        return found;
    }
    static std::vector<std::uint32_t> words(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                                            xcb_atom_t type) {
        auto* reply = xcb_get_property_reply(connection,
                                             xcb_get_property(connection, 0, window, property, type, 0, 4096), nullptr);
        std::vector<std::uint32_t> found;
        if (reply != nullptr && reply->format == 32) {
            const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
            found.assign(values, values + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        return found;
    }
    static bool focusWindowOf(xcb_connection_t* connection, platform::ProcessId pid) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        const xcb_atom_t wmPid = atom(connection, "_NET_WM_PID");
        for (const std::uint32_t window :
             words(connection, root, atom(connection, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW)) {
            const std::vector<std::uint32_t> owner = words(connection, window, wmPid, XCB_ATOM_CARDINAL);
            if (owner.empty() || static_cast<platform::ProcessId>(owner.front()) != pid) continue;
            // As a task bar asks (from a pager): the window manager then gives it the focus itself,
            // where a focus set behind its back could be taken back a moment later.
            xcb_client_message_event_t event{};
            event.response_type = XCB_CLIENT_MESSAGE;
            event.format = 32;
            event.window = window;
            event.type = atom(connection, "_NET_ACTIVE_WINDOW");
            event.data.data32[0] = 2;
            event.data.data32[1] = XCB_CURRENT_TIME;
            xcb_send_event(connection, 0, root,
                           XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                           reinterpret_cast<const char*>(&event));
            // A round trip, so that the server has the request before this connection goes.
            std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
            return true;
        }
        return false;
    }

    static fs::path makeFolder() {
        std::string pattern = (fs::temp_directory_path() / "vanekey-contract-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        return pattern;
    }
    static linuxdesktop::LinuxDesktopOptions options(const fs::path& folder) {
        linuxdesktop::LinuxDesktopOptions options;
        options.mainBundle = VANEKEY_APP_DIR;
        options.installedBundle = folder / "installed" / "VanekeyAgent.app";
        options.settingsFolder = folder / "settings";
        return options;
    }

    fs::path folder_;
    linuxdesktop::LinuxDesktop desktop_;
    std::vector<platform::ProcessId> children_;
};

}  // namespace

std::unique_ptr<contract::Machine> contract::makeMachine() { return std::make_unique<LinuxMachine>(); }

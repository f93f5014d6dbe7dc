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

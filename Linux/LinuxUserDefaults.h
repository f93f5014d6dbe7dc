// User-defaults suites on the Linux desktop: one property-list file per suite in the user's
// configuration folder (${XDG_CONFIG_HOME:-$HOME/.config}/vanekey/<suite>.plist), shared with
// the companion through the file lock, as the simulated desktop shares its files. The store's
// file-backed suites in real time: a thread of their own reloads a suite when its folder, an
// ancestor up to the home or a link's target changes, so that a read never stats or parses.
// Pending writes go out within a second from a queue of their own. Any queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "Platform/Dispatch.h"
#include "Platform/UserDefaults.h"
#include "Store/FileSuites.h"

namespace linuxdesktop {

// ${XDG_CONFIG_HOME:-$HOME/.config}/vanekey; XDG_CONFIG_HOME counts only when absolute, as the
// base-directory rules say.
std::filesystem::path settingsFolder(const char* xdgConfigHome, const std::filesystem::path& home);
// <folder>/<suite>.plist.
std::filesystem::path suiteFile(const std::filesystem::path& folder, std::string_view suite);

class LinuxUserDefaults : public platform::UserDefaults, private store::SuiteHost {
public:
    // `log` takes the lines that say why a write did not happen (the system log). The folder's
    // ancestors are watched up to `home` (none outside it); empty: $HOME.
    LinuxUserDefaults(std::filesystem::path folder, platform::Dispatch& dispatch,
                      std::function<void(std::string_view)> log, std::filesystem::path home = {});
    ~LinuxUserDefaults() override;
    LinuxUserDefaults(const LinuxUserDefaults&) = delete;
    LinuxUserDefaults& operator=(const LinuxUserDefaults&) = delete;

    // Null for a name that would leave the folder (empty, ".", "..", a slash or a NUL in it).
    platform::UserDefaultsRef openSuite(std::string_view suiteName) override;

    // Writes every pending change now (termination does this).
    void flushAll() { suites_.flushAll(); }

    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path suitePath(std::string_view suiteName) override { return suiteFile(folder_, suiteName); }
    std::uint64_t runLater(platform::Duration delay, platform::Task task) override;
    // A serial queue cannot drop a task: the flush it runs finds nothing to do.
    void cancel(std::uint64_t /*token*/) override {}
    void runOnMain(platform::Task task) override { dispatch_.mainQueue()->async(std::move(task)); }
    store::LockWaiting lockWaitingHere() override;
    void log(std::string_view line) override {
        if (log_) log_(line);
    }

    std::filesystem::path folder_;
    platform::Dispatch& dispatch_;
    std::function<void(std::string_view)> log_;
    platform::QueueRef queue_;
    std::atomic<std::uint64_t> tasks_{0};  // the tokens runLater gave
    store::FileSuites suites_;
};

}  // namespace linuxdesktop

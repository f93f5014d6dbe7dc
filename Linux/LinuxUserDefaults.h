// User-defaults suites on the Linux desktop: one property-list file per suite in the user's
// configuration folder (${XDG_CONFIG_HOME:-$HOME/.config}/vanekey/<suite>.plist), shared with
// the companion through the file lock, as the simulated desktop shares its files. Each suite
// publishes the file's content as a snapshot that a thread of its own reloads when inotify says
// the file changed, so that a read never stats or parses. Pending writes go out within a second
// from a queue of their own. Any queue.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Platform/Dispatch.h"
#include "Platform/UserDefaults.h"

namespace linuxdesktop {

// ${XDG_CONFIG_HOME:-$HOME/.config}/vanekey; XDG_CONFIG_HOME counts only when absolute, as the
// base-directory rules say.
std::filesystem::path settingsFolder(const char* xdgConfigHome, const std::filesystem::path& home);
// <folder>/<suite>.plist.
std::filesystem::path suiteFile(const std::filesystem::path& folder, std::string_view suite);

class LinuxUserDefaults : public platform::UserDefaults {
public:
    // `log` takes the lines that say why a write did not happen (the system log).
    LinuxUserDefaults(std::filesystem::path folder, platform::Dispatch& dispatch,
                      std::function<void(std::string_view)> log);
    ~LinuxUserDefaults() override;
    LinuxUserDefaults(const LinuxUserDefaults&) = delete;
    LinuxUserDefaults& operator=(const LinuxUserDefaults&) = delete;

    // Null for a name that would leave the folder (empty, ".", "..", a slash or a NUL in it).
    platform::UserDefaultsRef openSuite(std::string_view suiteName) override;

    // Writes every pending change now (termination does this).
    void flushAll();

    const std::filesystem::path& folder() const { return folder_; }

    class Domain;
    struct Watcher;

private:
    class Suite;

    // A line in the log that says why a write of the domain's file did not happen.
    void reportFailure(const Domain& domain, int writeResult);

    std::filesystem::path folder_;
    platform::Dispatch& dispatch_;
    std::function<void(std::string_view)> log_;
    platform::QueueRef queue_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Domain>, std::less<>> domains_;
    std::map<std::string, platform::UserDefaultsRef, std::less<>> handles_;
    std::shared_ptr<Watcher> watcher_;
};

}  // namespace linuxdesktop

// The inotify watches that keep a settings file's reading current: its folder, each ancestor up
// to a root (the home), and a link's target with its own ancestors, since each of them can
// change what the path reads without an event in the file's folder. Any thread: the watches are
// kept under a mutex of their own (the triggers a caller keeps are the caller's to guard).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace store {

// One (watch, name) pair whose events change what a file reads. The first of a file's
// triggers is the file in its folder; the others (an ancestor on the path, a link's target)
// also move the watches.
using WatchTriggers = std::vector<std::pair<int, std::string>>;

// What one event means for one file.
enum class Touches {
    nothing,
    content,  // the file itself was written in place: read it again
    watches   // the file was replaced, or a folder on its way: set the watches up again, then read
};

class FolderWatch {
public:
    FolderWatch();
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // -1 when inotify is not to be had (reads then look at the file each time).
    int descriptor() const { return inotify_; }
    bool isAvailable() const { return inotify_ >= 0; }

    // Watches what `file` reads through, from the path as it is now (after a folder was
    // replaced, its path names another folder). Empty when the file's folder cannot be watched.
    WatchTriggers watchFile(const std::filesystem::path& file, const std::filesystem::path& root);

    // Takes every pending event without waiting, each as (watch, mask, name); a folder's watch
    // that ended is forgotten first.
    void takeEvents(const std::function<void(int wd, std::uint32_t mask, std::string_view name)>& handle);

private:
    int watchFolder(const std::filesystem::path& folder);
    void forget(int wd, std::uint32_t mask);

    int inotify_ = -1;
    std::mutex mutex_;
    std::map<std::string, int, std::less<>> watches_;  // folder -> watch descriptor, under mutex_
};

// What an event (a watch, its mask and the name it carries) means for a file with `triggers`;
// an overflowed queue touches every file's watches.
Touches touches(const WatchTriggers& triggers, int wd, std::uint32_t mask, std::string_view name);

}  // namespace store

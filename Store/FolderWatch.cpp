#include "Store/FolderWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <system_error>

namespace store {

namespace fs = std::filesystem;

FolderWatch::FolderWatch() : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

FolderWatch::~FolderWatch() {
    if (inotify_ >= 0) ::close(inotify_);
}

int FolderWatch::watchFolder(const fs::path& folder) {
    const std::uint32_t mask = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                               IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
    // Always asked again: after a folder was replaced, its path names another folder.
    const int wd = ::inotify_add_watch(inotify_, folder.c_str(), mask);
    if (wd >= 0) watches_.insert_or_assign(folder.string(), wd);
    return wd;
}

WatchTriggers FolderWatch::watchFile(const fs::path& file, const fs::path& root) {
    if (inotify_ < 0) return {};
    std::lock_guard lock(mutex_);
    WatchTriggers triggers;
    // Each ancestor up to the root: moving one away and making another in its place changes
    // the file without an event in its folder. A folder that is not there (yet) is heard of
    // through the nearest ancestor that is.
    auto watchAncestors = [&](const fs::path& path) {
        fs::path child = path.parent_path();
        for (fs::path ancestor = child.parent_path();
             !root.empty() && ancestor != child && child != root && ancestor.native().starts_with(root.native());
             child = ancestor, ancestor = ancestor.parent_path()) {
            const int wd = watchFolder(ancestor);
            if (wd >= 0) triggers.emplace_back(wd, child.filename().string());
        }
    };
    const int folder = watchFolder(file.parent_path());
    if (folder < 0) return {};
    triggers.emplace_back(folder, file.filename().string());
    watchAncestors(file);
    // A link's target (and the target's, a few deep), with its ancestors: replacing it, or a
    // folder on its way, changes what the link reads.
    fs::path link = file;
    for (int depth = 0; depth < 8; ++depth) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(link, error))) break;
        fs::path target = fs::read_symlink(link, error);
        if (error) break;
        if (target.is_relative()) target = link.parent_path() / target;
        const int wd = watchFolder(target.parent_path());
        if (wd >= 0) triggers.emplace_back(wd, target.filename().string());
        watchAncestors(target);
        link = target;
    }
    return triggers;
}

void FolderWatch::forget(int wd, std::uint32_t mask) {
    std::lock_guard lock(mutex_);
    for (auto it = watches_.begin(); it != watches_.end(); ++it) {
        if (it->second != wd) continue;
        if ((mask & IN_IGNORED) == 0) ::inotify_rm_watch(inotify_, wd);
        watches_.erase(it);
        return;
    }
}

void FolderWatch::takeEvents(const std::function<void(int, std::uint32_t, std::string_view)>& handle) {
    if (inotify_ < 0) return;
    alignas(inotify_event) std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t got = ::read(inotify_, buffer.data(), buffer.size());
        if (got <= 0) return;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            inotify_event event;
            std::memcpy(&event, buffer.data() + at, sizeof event);
            const char* name = buffer.data() + at + sizeof(inotify_event);
            const std::string_view fileName(name, ::strnlen(name, event.len));
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            if ((event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) forget(event.wd, event.mask);
            handle(event.wd, event.mask, fileName);
        }
    }
}

Touches touches(const WatchTriggers& triggers, int wd, std::uint32_t mask, std::string_view name) {
    if ((mask & IN_Q_OVERFLOW) != 0) return Touches::watches;
    const bool folderGone = (mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
    for (std::size_t i = 0; i < triggers.size(); ++i) {
        const auto& [watch, triggerName] = triggers[i];
        if (watch != wd) continue;
        if (folderGone) return Touches::watches;
        if (triggerName != name) continue;
        // Written in place, the name still stands for the same file; replaced, it may now be a
        // link, or a link to somewhere else, whose target must be watched.
        const bool isInPlace = (mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) == 0;
        return i == 0 && isInPlace ? Touches::content : Touches::watches;
    }
    return Touches::nothing;
}

}  // namespace store

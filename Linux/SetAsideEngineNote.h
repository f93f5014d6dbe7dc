// The engine the plain layout stands in for while a key is forced, noted where the next agent of
// the session finds it ($XDG_RUNTIME_DIR/vanekey/set-aside-engine): an agent killed while forcing
// leaves the user's input method behind, and its successor gives it back. The file is written
// by a thread of its own, so that the key that selects the plain layout never waits on the disk
// and allocates nothing. Any thread.
#pragma once

#include <array>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace linuxdesktop {

class SetAsideEngineNote {
public:
    // Where the note lives; empty without XDG_RUNTIME_DIR (no note is kept then).
    static std::filesystem::path defaultPath();

    explicit SetAsideEngineNote(std::filesystem::path file);
    ~SetAsideEngineNote();
    SetAsideEngineNote(const SetAsideEngineNote&) = delete;
    SetAsideEngineNote& operator=(const SetAsideEngineNote&) = delete;

    // The engine noted by an earlier agent, read and removed now (at start, before any keep).
    std::optional<std::string> take();
    // Notes `engine` (a name longer than the note holds is not noted); no wait.
    void keep(std::string_view engine);
    // Removes the note; no wait.
    void clear();
    // Waits until the file says what was asked last (termination).
    void flush();

private:
    void run();
    void write(std::string_view engine, bool isKept);

    const std::filesystem::path file_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::array<char, 128> engine_{};
    std::size_t length_ = 0;
    bool isKept_ = false;
    // What was asked and what the file says, as counts of requests.
    unsigned long asked_ = 0;
    unsigned long written_ = 0;
    bool isStopping_ = false;
    std::thread writer_;
};

}  // namespace linuxdesktop

#include "Linux/SetAsideEngineNote.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace linuxdesktop {

namespace fs = std::filesystem;

fs::path SetAsideEngineNote::defaultPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime != '/') return {};
    return fs::path(runtime) / "vanekey" / "set-aside-engine";
}

SetAsideEngineNote::SetAsideEngineNote(fs::path file) : file_(std::move(file)) {
    if (!file_.empty()) writer_ = std::thread([this] { run(); });
}

SetAsideEngineNote::~SetAsideEngineNote() {
    {
        std::lock_guard lock(mutex_);
        isStopping_ = true;
    }
    changed_.notify_all();
    if (writer_.joinable()) writer_.join();
}

std::optional<std::string> SetAsideEngineNote::take() {
    if (file_.empty()) return std::nullopt;
    std::string engine;
    {
        std::ifstream file(file_);
        if (!std::getline(file, engine)) engine.clear();
    }
    std::error_code error;
    fs::remove(file_, error);
    if (engine.empty()) return std::nullopt;
    return engine;
}

void SetAsideEngineNote::keep(std::string_view engine) {
    if (file_.empty() || engine.empty() || engine.size() > engine_.size()) return;
    {
        std::lock_guard lock(mutex_);
        engine.copy(engine_.data(), engine.size());
        length_ = engine.size();
        isKept_ = true;
        ++asked_;
    }
    changed_.notify_all();
}

void SetAsideEngineNote::clear() {
    if (file_.empty()) return;
    {
        std::lock_guard lock(mutex_);
        if (!isKept_ && asked_ == written_) return;
        isKept_ = false;
        ++asked_;
    }
    changed_.notify_all();
}

void SetAsideEngineNote::flush() {
    if (file_.empty()) return;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return written_ == asked_ || isStopping_; });
}

void SetAsideEngineNote::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return isStopping_ || written_ != asked_; });
        if (isStopping_) return;
        // Only the latest request matters: the ones before it are written over.
        const unsigned long asked = asked_;
        const std::string engine(engine_.data(), length_);
        const bool isKept = isKept_;
        lock.unlock();
        write(engine, isKept);
        lock.lock();
        written_ = asked;
        changed_.notify_all();
    }
}

void SetAsideEngineNote::write(std::string_view engine, bool isKept) {
    std::error_code error;
    if (!isKept) {
        fs::remove(file_, error);
        return;
    }
    fs::create_directories(file_.parent_path(), error);
    fs::permissions(file_.parent_path(), fs::perms::owner_all, fs::perm_options::replace, error);
    // Whole or not at all: a kill between the two steps leaves the earlier note.
    const fs::path partial = file_.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::trunc);
        out << engine << '\n';
        if (!out.flush()) return;
    }
    fs::rename(partial, file_, error);
}

}  // namespace linuxdesktop

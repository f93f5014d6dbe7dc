#include "Linux/LinuxSystem.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

namespace linuxdesktop {

platform::OperatingSystemVersion parseKernelRelease(std::string_view release) {
    std::array<int, 3> parts{0, 0, 0};
    const char* at = release.data();
    const char* end = release.data() + release.size();
    for (int& part : parts) {
        auto [next, error] = std::from_chars(at, end, part);
        if (error != std::errc()) {
            part = 0;
            break;
        }
        at = next;
        if (at == end || *at != '.') break;
        ++at;
    }
    return platform::OperatingSystemVersion{parts[0], parts[1], parts[2]};
}

LinuxSystem::LinuxSystem(std::string logIdentity) : logIdentity_(std::move(logIdentity)) {
    // On standard error too, as NSLog writes there besides the system log.
    openlog(logIdentity_.c_str(), LOG_PID | LOG_PERROR, LOG_USER);
}

LinuxSystem::~LinuxSystem() { closelog(); }

std::optional<std::string> LinuxSystem::environmentVariable(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::string LinuxSystem::homeDirectory() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return home;
    return userDatabaseHomeDirectory().value_or("/");
}

std::optional<std::string> LinuxSystem::userDatabaseHomeDirectory() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    return std::string(found->pw_dir);
}

bool LinuxSystem::canOpenForReading(std::string_view path) {
    const std::string file(path);
    if (file.find('\0') != std::string::npos) return false;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

void LinuxSystem::sleepFor(platform::Duration duration) {
    if (duration <= platform::Duration::zero()) return;
    timespec left{static_cast<time_t>(duration.count() / 1'000'000'000),
                  static_cast<long>(duration.count() % 1'000'000'000)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

platform::OperatingSystemVersion LinuxSystem::operatingSystemVersion() {
    utsname name{};
    if (uname(&name) != 0) return {};
    return parseKernelRelease(name.release);
}

platform::ProcessId LinuxSystem::processIdentifier() { return static_cast<platform::ProcessId>(getpid()); }

void LinuxSystem::writeStandardOutputLine(std::string_view line) {
    // One write per line, so that lines of several queues never mix.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void LinuxSystem::writeSystemLogLine(std::string_view line) {
    // The line is an argument, never the format.
    syslog(LOG_NOTICE, "%.*s", static_cast<int>(line.size()), line.data());
}

}  // namespace linuxdesktop

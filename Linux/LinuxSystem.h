// The operating system around the agent on Linux: the environment, the user database, files,
// sleep, the kernel's version and the system log (syslog, which journald keeps). Any queue.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/System.h"

namespace linuxdesktop {

// "6.1.0-18-amd64" → 6.1.0; what does not parse stays 0.
platform::OperatingSystemVersion parseKernelRelease(std::string_view release);

class LinuxSystem : public platform::System {
public:
    // The log lines carry this name (openlog's identity).
    explicit LinuxSystem(std::string logIdentity = "vanekey-agent");
    ~LinuxSystem() override;
    LinuxSystem(const LinuxSystem&) = delete;
    LinuxSystem& operator=(const LinuxSystem&) = delete;

    std::optional<std::string> environmentVariable(std::string_view name) override;
    // $HOME, or the user database's home without it.
    std::string homeDirectory() override;
    std::optional<std::string> userDatabaseHomeDirectory() override;
    bool canOpenForReading(std::string_view path) override;
    void sleepFor(platform::Duration duration) override;
    // The kernel's release (uname): the one version every distribution shares. It is far below
    // the macOS versions the agent compares with, so their gates read as an older system.
    platform::OperatingSystemVersion operatingSystemVersion() override;
    platform::ProcessId processIdentifier() override;
    void writeStandardOutputLine(std::string_view line) override;
    void writeSystemLogLine(std::string_view line) override;

private:
    std::string logIdentity_;  // openlog keeps the pointer
};

}  // namespace linuxdesktop

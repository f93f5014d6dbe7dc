// The operating system around the process: environment, homes, files, sleep, version, output
// channels. Any queue.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Dispatch.h"
#include "Platform/Workspace.h"

namespace platform {

struct OperatingSystemVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
    // clang-tidy 14 takes the 0 that the defaulted comparison compares with for a null pointer
    // (llvm-project issue 53961).
    auto operator<=>(const OperatingSystemVersion&) const = default;  // NOLINT(modernize-use-nullptr)
};

class System {
public:
    virtual ~System() = default;
    // getenv.
    virtual std::optional<std::string> environmentVariable(std::string_view name) = 0;
    // NSHomeDirectory.
    virtual std::string homeDirectory() = 0;
    // getpwuid(getuid())->pw_dir; absent without an entry or a home field.
    virtual std::optional<std::string> userDatabaseHomeDirectory() = 0;
    // open(path, O_RDONLY) followed by close on success.
    virtual bool canOpenForReading(std::string_view path) = 0;
    // usleep: blocks the calling queue for the duration.
    virtual void sleepFor(Duration duration) = 0;
    // NSProcessInfo operatingSystemVersion.
    virtual OperatingSystemVersion operatingSystemVersion() = 0;
    // getpid.
    virtual ProcessId processIdentifier() = 0;
    // One line on standard output (a newline is added).
    virtual void writeStandardOutputLine(std::string_view line) = 0;
    // NSLog: one line in the system log.
    virtual void writeSystemLogLine(std::string_view line) = 0;
};

System& system();

}  // namespace platform

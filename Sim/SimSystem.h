// The simulated operating system around the agent's process.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/System.h"

namespace sim {

class Desktop;

class SimSystem : public platform::System {
public:
    explicit SimSystem(Desktop& desktop);

    std::optional<std::string> environmentVariable(std::string_view name) override;
    std::string homeDirectory() override;
    std::optional<std::string> userDatabaseHomeDirectory() override;
    bool canOpenForReading(std::string_view path) override;
    void sleepFor(platform::Duration duration) override;
    platform::OperatingSystemVersion operatingSystemVersion() override { return version_; }
    platform::ProcessId processIdentifier() override;
    void writeStandardOutputLine(std::string_view line) override;
    void writeSystemLogLine(std::string_view line) override;

    // World.
    void setEnvironmentVariable(std::string name, std::optional<std::string> value);
    void setOperatingSystemVersion(platform::OperatingSystemVersion version) { version_ = version; }
    void setUserDatabaseHome(std::optional<std::string> home) { userDatabaseHome_ = std::move(home); }
    // Files the process may open for reading (everything else is protected or missing).
    void setReadable(std::string path, bool readable);
    // Every path the process tried to open for reading, in order.
    const std::vector<std::string>& readAttempts() const { return readAttempts_; }

private:
    Desktop& desktop_;
    std::map<std::string, std::string, std::less<>> environment_;
    std::set<std::string, std::less<>> readable_;
    std::vector<std::string> readAttempts_;
    std::optional<std::string> userDatabaseHome_;
    platform::OperatingSystemVersion version_{14, 5, 0};
};

}  // namespace sim

// The administrator prompt on the Linux desktop: the one script the agent runs, a removal with
// administrator privileges, run through pkexec (polkit asks the user) as rm with the path as
// its own argument, never through a shell. Any queue; execution blocks while polkit asks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/AppleScript.h"

namespace linuxdesktop {

// What a script source asks for, when it is the one form this desktop runs:
// do shell script "rm -rf '<path>'" with administrator privileges, the command an AppleScript
// string literal and the path a single-quoted shell word ('\'' for a quote inside). The path
// must be absolute and normal, and not the root folder. Absent for anything else.
std::optional<std::string> removalPathOfScript(std::string_view source);

class LinuxAppleScripts : public platform::AppleScripts {
public:
    // The program that asks for administrator rights and runs the command: "pkexec", looked up
    // in PATH as a shell would.
    explicit LinuxAppleScripts(std::string elevator = "pkexec") : elevator_(std::move(elevator)) {}

    std::unique_ptr<platform::AppleScript> makeScript(std::string source) override;

private:
    std::string elevator_;
};

}  // namespace linuxdesktop

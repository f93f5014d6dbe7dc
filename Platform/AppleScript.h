// AppleScript: compile from source and execute. Any queue; execution blocks while the system
// asks the user (an administrator prompt) and the script runs.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Platform/Value.h"

namespace platform {

class AppleScript {
public:
    virtual ~AppleScript() = default;
    // executeAndReturnError:: the error dictionary ("NSAppleScriptErrorMessage", ...), or
    // absent when the script ran without error.
    virtual std::optional<Dictionary> execute() = 0;
};

class AppleScripts {
public:
    virtual ~AppleScripts() = default;
    // initWithSource:; null when no script can be made.
    virtual std::unique_ptr<AppleScript> makeScript(std::string source) = 0;
};

AppleScripts& appleScripts();

}  // namespace platform

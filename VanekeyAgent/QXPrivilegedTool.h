// Deletes an item with administrator rights through an AppleScript shell command. Stateless;
// call from any queue; the completion runs on the main queue.
#pragma once

#include <functional>
#include <string>
#include <string_view>

class QXPrivilegedTool {
public:
    // Returns at once; the completion is called exactly once, with true when the deletion ran
    // without error.
    static void removeItemWithAdministratorPrivileges(std::string path, std::function<void(bool)> completion);

    // The shell command for a path, the path single-quoted for the shell.
    static std::string removalCommand(std::string_view path);
    // The AppleScript that runs the command, the command as an escaped string literal.
    static std::string removalScriptSource(std::string_view path);
};

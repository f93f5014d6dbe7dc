/*
 * Builds the deletion from the inside out: the path is quoted for the shell, the command is
 * escaped for AppleScript, and the script runs on a background worker. Success, a script error and
 * a script that could not be made each go back to the main queue for the completion.
 */
#include "VanekeyAgent/QXPrivilegedTool.h"

#include <memory>
#include <optional>

#include "Platform/AppleScript.h"
#include "Platform/Dispatch.h"
#include "Platform/System.h"

namespace {
// Inside single quotes the shell takes everything literally except the quote itself, which
// closes, is escaped, and reopens.
std::string shellQuoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string appleScriptStringLiteral(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // The backslash needs escaping as well as the quote, or AppleScript would consume the one
        // shellQuoted writes.
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}
}  // namespace

std::string QXPrivilegedTool::removalCommand(std::string_view path) { return "rm -rf " + shellQuoted(path); }

// Shell quoting comes first because AppleScript removes its own layer before the shell sees the
// command. For /tmp/it's the command is rm -rf '/tmp/it'\''s' and the literal is "rm -rf
// '/tmp/it'\\''s'".
std::string QXPrivilegedTool::removalScriptSource(std::string_view path) {
    return "do shell script " + appleScriptStringLiteral(removalCommand(path)) + " with administrator privileges";
}

void QXPrivilegedTool::removeItemWithAdministratorPrivileges(std::string path, std::function<void(bool)> completion) {
    auto worker = platform::dispatch().globalQueue(platform::QualityOfService::userInitiated);
    worker->async([path = std::move(path), completion = std::move(completion)] {
        auto script = platform::appleScripts().makeScript(removalScriptSource(path));
        if (!script) {
            platform::mainQueue()->async([completion] { completion(false); });
            return;
        }
        // Blocks this worker while the system asks for an administrator and the command runs.
        std::optional<platform::Dictionary> error = script->execute();
        platform::mainQueue()->async([completion, error = std::move(error)] {
            if (error) {
                platform::system().writeStandardOutputLine("❌ 删除失败：" +
                                                           platform::describe(platform::Value(*error)));
                completion(false);
            } else {
                completion(true);
            }
        });
    });
}

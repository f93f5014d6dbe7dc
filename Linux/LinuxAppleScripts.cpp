#include "Linux/LinuxAppleScripts.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace linuxdesktop {

namespace {

// The literal starting at `at` (a double quote); the text inside with \" and \\ undone, and
// `at` moved past its closing quote. Absent when it does not close.
std::optional<std::string> takeAppleScriptString(std::string_view source, std::size_t& at) {
    if (at >= source.size() || source[at] != '"') return std::nullopt;
    std::string text;
    for (std::size_t i = at + 1; i < source.size(); ++i) {
        char c = source[i];
        if (c == '\\') {
            if (i + 1 >= source.size()) return std::nullopt;
            text += source[++i];
        } else if (c == '"') {
            at = i + 1;
            return text;
        } else {
            text += c;
        }
    }
    return std::nullopt;
}

// A whole single-quoted shell word, quotes inside written '\''; absent for anything else.
std::optional<std::string> takeQuotedWord(std::string_view word) {
    if (word.size() < 2 || word.front() != '\'') return std::nullopt;
    std::string text;
    std::size_t i = 1;
    while (true) {
        auto close = word.find('\'', i);
        if (close == std::string_view::npos) return std::nullopt;
        text.append(word.substr(i, close - i));
        if (close + 1 == word.size()) return text;
        if (word.substr(close, 4) != "'\\''") return std::nullopt;
        text += '\'';
        i = close + 4;
    }
}

platform::Dictionary errorInfo(std::string message, std::int64_t number) {
    return platform::Dictionary{{"NSAppleScriptErrorMessage", platform::Value(std::move(message))},
                                {"NSAppleScriptErrorNumber", platform::Value(number)}};
}

// pkexec's statuses when nobody authorised the command: the dialog was dismissed (126), or the
// user was not authorised or no authentication agent could ask (127).
constexpr int kDismissed = 126;
constexpr int kNotAuthorized = 127;
// The platform's number for a prompt the user cancelled.
constexpr std::int64_t kUserCanceled = -128;

class RemovalScript : public platform::AppleScript {
public:
    RemovalScript(std::string elevator, std::string path) : elevator_(std::move(elevator)), path_(std::move(path)) {}

    std::optional<platform::Dictionary> execute() override {
        // The path is rm's own argument after "--": nothing in it is read by a shell or as an
        // option.
        std::vector<std::string> words{elevator_, "/bin/rm", "-rf", "--", path_};
        std::vector<char*> argv;
        argv.reserve(words.size() + 1);
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_t child = 0;
        const int spawned = posix_spawnp(&child, elevator_.c_str(), nullptr, nullptr, argv.data(), environ);
        if (spawned != 0) {
            return errorInfo(elevator_ + " cannot be started (" + std::strerror(spawned) +
                                 "); install the pkexec package and a polkit authentication agent",
                             -1);
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0) {
            if (errno != EINTR) return errorInfo("lost the administrator prompt's process", -1);
        }
        if (WIFSIGNALED(status))
            return errorInfo(elevator_ + " ended by signal " + std::to_string(WTERMSIG(status)), -1);
        const int code = WEXITSTATUS(status);
        if (code == 0) return std::nullopt;
        if (code == kDismissed || code == kNotAuthorized) return errorInfo("User canceled.", kUserCanceled);
        return errorInfo("rm -rf " + path_ + " failed with status " + std::to_string(code), code);
    }

private:
    std::string elevator_;
    std::string path_;
};

// A script this desktop cannot run: AppleScript itself is not there.
class UnsupportedScript : public platform::AppleScript {
public:
    std::optional<platform::Dictionary> execute() override {
        return errorInfo("this desktop runs no AppleScript but the removal with administrator privileges", -2740);
    }
};

}  // namespace

std::optional<std::string> removalPathOfScript(std::string_view source) {
    constexpr std::string_view kPrefix = "do shell script ";
    constexpr std::string_view kSuffix = " with administrator privileges";
    if (!source.starts_with(kPrefix)) return std::nullopt;
    std::size_t at = kPrefix.size();
    auto command = takeAppleScriptString(source, at);
    if (!command || source.substr(at) != kSuffix) return std::nullopt;
    constexpr std::string_view kRemove = "rm -rf ";
    std::string_view text(*command);
    if (!text.starts_with(kRemove)) return std::nullopt;
    auto path = takeQuotedWord(text.substr(kRemove.size()));
    if (!path || path->empty() || path->find('\0') != std::string::npos) return std::nullopt;
    const std::filesystem::path given(*path);
    // What rm would take as something else than the one folder meant stays out.
    if (!given.is_absolute() || given.lexically_normal() != given || given == given.root_path()) {
        return std::nullopt;
    }
    return path;
}

std::unique_ptr<platform::AppleScript> LinuxAppleScripts::makeScript(std::string source) {
    if (source.empty()) return nullptr;
    if (auto path = removalPathOfScript(source)) return std::make_unique<RemovalScript>(elevator_, std::move(*path));
    return std::make_unique<UnsupportedScript>();
}

}  // namespace linuxdesktop

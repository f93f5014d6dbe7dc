// A program started as a second process, its standard input a pipe and its standard output
// read as it comes, for tests that talk to a running program.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace testing_support {

class ChildProcess {
public:
    // Standard error goes to errorFile; standard output is read by readUntil. The program is
    // looked up in PATH when it has no slash; `environment` ("NAME=value") is added to ours.
    ChildProcess(std::vector<std::string> arguments, const std::filesystem::path& errorFile,
                 const std::vector<std::string>& environment = {}) {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0) return;
        if (::pipe2(output, O_CLOEXEC) != 0) return;
        std::vector<char*> argv;
        argv.reserve(arguments.size() + 1);
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        std::vector<std::string> variables = environment;
        for (char** variable = environ; *variable != nullptr; ++variable) {
            std::string_view entry(*variable);
            bool replaced = false;
            for (const auto& added : environment) {
                if (entry.substr(0, entry.find('=') + 1) == added.substr(0, added.find('=') + 1)) replaced = true;
            }
            if (!replaced) variables.emplace_back(entry);
        }
        std::vector<char*> envp;
        envp.reserve(variables.size() + 1);
        for (auto& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        input_ = input[1];
        output_ = output[0];
    }
    ~ChildProcess() {
        closeInput();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) ::close(output_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }

    void send(std::string_view text) {
        while (!text.empty() && input_ >= 0) {
            ssize_t wrote = ::write(input_, text.data(), text.size());
            if (wrote <= 0) return;
            text.remove_prefix(static_cast<std::size_t>(wrote));
        }
    }
    void closeInput() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }

    // Reads standard output until it holds the text (true) or the time is up (false).
    bool readUntil(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (output().find(text) == std::string::npos) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd descriptor{output_, POLLIN, 0};
            if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t got = ::read(output_, chunk, sizeof chunk);
            if (got <= 0) return output().find(text) != std::string::npos;
            output_text_.append(chunk, static_cast<std::size_t>(got));
        }
        return true;
    }
    // Reads standard output to its end (or until the time is up).
    void readToEnd(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        readUntil(std::string_view("\0", 1), limit);
    }
    const std::string& output() const { return output_text_; }

    void signal(int number) const {
        if (pid_ > 0) ::kill(pid_, number);
    }
    // The exit status, or 128 + the signal that ended it.
    int wait() {
        if (pid_ <= 0) return -1;
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return WEXITSTATUS(status);
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string output_text_;
};

}  // namespace testing_support

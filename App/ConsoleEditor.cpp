#include "App/ConsoleEditor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

// readline.h uses FILE without including stdio.h.
#include <cstdio>
// clang-format off
#include <editline/readline.h>
// clang-format on

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace app {

namespace {
// Erase the current terminal line and go to its start.
constexpr const char* kClearLine = "\r\x1b[2K";

// The terminal as it was before the console; written once, before the reading thread starts.
std::optional<termios> savedTerminal;

std::size_t terminalColumns() {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}
}  // namespace

int TerminalTranscript::overflow(int c) {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    char one = static_cast<char>(c);
    put(&one, 1);
    return c;
}

std::streamsize TerminalTranscript::xsputn(const char* text, std::streamsize count) {
    put(text, static_cast<std::size_t>(count));
    return count;
}

int TerminalTranscript::sync() { return std::fflush(stdout) == 0 ? 0 : -1; }

void TerminalTranscript::put(const char* text, std::size_t count) {
    for (std::size_t at = 0; at < count;) {
        if (atLineStart_) {
            std::fputs(kClearLine, stdout);
            atLineStart_ = false;
        }
        const void* found = std::memchr(text + at, '\n', count - at);
        std::size_t end = found ? static_cast<std::size_t>(static_cast<const char*>(found) - text) + 1 : count;
        std::fwrite(text + at, 1, end - at, stdout);
        if (found) {
            atLineStart_ = true;
            std::fputs(kConsolePrompt, stdout);
            std::fflush(stdout);
        }
        at = end;
    }
}

namespace {
// Tab's words, given by the runner; libedit calls back on the reader thread.
std::mutex completerMutex;
sim::ConsoleLines::Completer activeCompleter;
// The words for the completion under way: filled and read on the reader thread only.
std::vector<std::string> candidates;

char* nextCandidate(const char* text, int state) {
    static std::size_t index = 0;
    if (state == 0) index = 0;
    std::string_view prefix(text);
    while (index < candidates.size()) {
        const std::string& candidate = candidates[index++];
        if (candidate.starts_with(prefix)) return strdup(candidate.c_str());
    }
    return nullptr;
}

char** completeWord(const char* text, int start, int /*end*/) {
    // Only our words: no file names when nothing matches.
    rl_attempted_completion_over = 1;
    sim::ConsoleLines::Completer completer;
    {
        std::lock_guard lock(completerMutex);
        completer = activeCompleter;
    }
    candidates = completer ? completer(std::string_view(rl_line_buffer, static_cast<std::size_t>(start)))
                           : std::vector<std::string>{};
    return rl_completion_matches(text, nextCandidate);
}
}  // namespace

struct EditedLines::Shared {
    std::mutex mutex;
    std::deque<std::string> ready;
    bool atEnd = false;
    int wake = -1;  // an eventfd, readable while something is ready
    std::thread reader;
};

namespace {
void readLines(const std::shared_ptr<EditedLines::Shared>& shared) {
    for (;;) {
        // The transcript may have drawn the prompt already: readline draws its own.
        std::fputs(kClearLine, stdout);
        std::fflush(stdout);
        char* typed = readline(kConsolePrompt);
        std::lock_guard lock(shared->mutex);
        if (typed == nullptr) {
            shared->atEnd = true;
        } else {
            std::string line(typed);
            std::free(typed);
            if (!line.empty()) add_history(line.c_str());
            // The transcript shows the line with its time: the typed one goes, so that it is
            // not there twice.
            const std::size_t rows = (std::strlen(kConsolePrompt) + line.size()) / terminalColumns() + 1;
            for (std::size_t i = 0; i < rows; ++i) std::fputs("\x1b[1A\r\x1b[2K", stdout);
            std::fflush(stdout);
            shared->ready.push_back(std::move(line));
        }
        std::uint64_t one = 1;
        [[maybe_unused]] auto wrote = ::write(shared->wake, &one, sizeof one);
        if (shared->atEnd) return;
    }
}
}  // namespace

EditedLines::EditedLines() : shared_(std::make_shared<Shared>()) {
    termios terminal{};
    if (tcgetattr(STDIN_FILENO, &terminal) == 0) savedTerminal = terminal;
    shared_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    using_history();
    rl_attempted_completion_function = completeWord;
    shared_->reader = std::thread(readLines, shared_);
}

EditedLines::~EditedLines() {
    bool ended = false;
    {
        std::lock_guard lock(shared_->mutex);
        ended = shared_->atEnd;
    }
    // The reader ends with the input; one still waiting in readline goes with the process.
    if (ended) {
        shared_->reader.join();
    } else {
        shared_->reader.detach();
    }
    restoreTerminal();
}

void EditedLines::restoreTerminal() {
    if (savedTerminal) tcsetattr(STDIN_FILENO, TCSANOW, &*savedTerminal);
}

sim::ConsoleRead EditedLines::next(std::chrono::milliseconds timeout) {
    auto take = [&]() -> std::optional<sim::ConsoleRead> {
        std::lock_guard lock(shared_->mutex);
        std::uint64_t count = 0;
        [[maybe_unused]] auto got = ::read(shared_->wake, &count, sizeof count);
        if (!shared_->ready.empty()) {
            std::string line = std::move(shared_->ready.front());
            shared_->ready.pop_front();
            // Another line still waits: the next call must not sleep.
            if (!shared_->ready.empty()) {
                std::uint64_t one = 1;
                [[maybe_unused]] auto wrote = ::write(shared_->wake, &one, sizeof one);
            }
            return sim::ConsoleRead{sim::ConsoleRead::line, std::move(line)};
        }
        if (shared_->atEnd) return sim::ConsoleRead{sim::ConsoleRead::end, {}};
        return std::nullopt;
    };
    if (auto read = take()) return *read;
    pollfd descriptors[] = {{shared_->wake, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int timeoutMs = timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
    if (poll(descriptors, 2, timeoutMs) > 0 && descriptors[0].revents != 0) {
        if (auto read = take()) return *read;
    }
    return {sim::ConsoleRead::timedOut, {}};
}

void EditedLines::setCompleter(const Completer& completer) {
    std::lock_guard lock(completerMutex);
    activeCompleter = completer;
}

bool isInteractive() { return isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1; }

}  // namespace app

#include "App/ConsoleEditor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

// readline.h uses FILE without including stdio.h.
#include <cstdio>
// clang-format off
#include <editline/readline.h>
// clang-format on

#include <condition_variable>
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

struct EditedLines::Shared {
    std::mutex mutex;
    std::deque<std::string> ready;
    bool atEnd = false;
    int wake = -1;  // an eventfd, readable while something is ready or a completion is asked
    std::thread reader;
    // Tab's words come from the desktop's thread, between lines: the reader asks and waits.
    Completer completer;                               // set on the desktop's thread
    std::optional<std::string> asked;                  // the line before the word being completed
    std::uint64_t askedNumber = 0;                     // which asking `asked` is
    std::optional<std::vector<std::string>> answered;  // the words for askedNumber
    std::condition_variable answer;
};

namespace {
// How long Tab waits for the desktop to finish the lines before: past it (a long `wait` runs),
// it completes nothing rather than hold the line editor.
constexpr auto kCompletionWait = std::chrono::seconds(2);

// The console being read; libedit's callbacks reach it through this (one console at a time).
std::shared_ptr<EditedLines::Shared> activeConsole;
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

void signalWake(int wake) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto wrote = ::write(wake, &one, sizeof one);
}

char** completeWord(const char* text, int start, int /*end*/) {
    // Only our words: no file names when nothing matches.
    rl_attempted_completion_over = 1;
    candidates.clear();
    if (auto shared = activeConsole) {
        std::unique_lock lock(shared->mutex);
        const std::uint64_t number = ++shared->askedNumber;
        shared->asked = std::string(rl_line_buffer, static_cast<std::size_t>(start));
        shared->answered.reset();
        signalWake(shared->wake);
        if (shared->answer.wait_for(lock, kCompletionWait, [&] { return shared->answered.has_value(); })) {
            candidates = std::move(*shared->answered);
        }
        if (shared->askedNumber == number) shared->asked.reset();
        shared->answered.reset();
    }
    return rl_completion_matches(text, nextCandidate);
}

void readLines(const std::shared_ptr<EditedLines::Shared>& shared) {
    for (;;) {
        // The transcript may have drawn the prompt already: readline draws its own.
        std::fputs(kClearLine, stdout);
        std::fflush(stdout);
        char* typed = readline(kConsolePrompt);
        std::lock_guard lock(shared->mutex);
        // Ctrl-D at the prompt ends the session, also when it reached the line as a character.
        if (typed == nullptr || typed[0] == '\x04') {
            shared->atEnd = true;
            std::free(typed);
        } else {
            std::string line(typed);
            std::free(typed);
            if (!line.empty()) add_history(line.c_str());
            // The typed line stays where it was typed; the transcript prints it again below,
            // with its time, and nothing above is ever redrawn.
            shared->ready.push_back(std::move(line));
        }
        signalWake(shared->wake);
        if (shared->atEnd) return;
    }
}
}  // namespace

EditedLines::EditedLines() : shared_(std::make_shared<Shared>()) {
    termios terminal{};
    if (tcgetattr(STDIN_FILENO, &terminal) == 0) {
        savedTerminal = terminal;
        // Between two lines libedit gives the terminal back its own editing, where Ctrl-D ends
        // a read without a character and is lost. Without an end-of-file character it is kept
        // as one, and libedit reads it as Ctrl-D on the next prompt. Set before libedit starts,
        // which takes the terminal's settings then.
        terminal.c_cc[VEOF] = _POSIX_VDISABLE;
        tcsetattr(STDIN_FILENO, TCSANOW, &terminal);
    }
    shared_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    activeConsole = shared_;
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
        activeConsole.reset();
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
        std::unique_lock lock(shared_->mutex);
        std::uint64_t count = 0;
        [[maybe_unused]] auto got = ::read(shared_->wake, &count, sizeof count);
        if (!shared_->ready.empty()) {
            std::string line = std::move(shared_->ready.front());
            shared_->ready.pop_front();
            // Another line, or a completion, still waits: the next call must not sleep.
            if (!shared_->ready.empty() || shared_->asked) signalWake(shared_->wake);
            return sim::ConsoleRead{sim::ConsoleRead::line, std::move(line)};
        }
        if (shared_->atEnd) return sim::ConsoleRead{sim::ConsoleRead::end, {}};
        // Every line typed before has run: Tab's words are the desktop's now.
        if (shared_->asked && !shared_->answered) {
            const std::string before = *shared_->asked;
            const std::uint64_t number = shared_->askedNumber;
            Completer completer = shared_->completer;
            lock.unlock();
            auto words = completer ? completer(before) : std::vector<std::string>{};
            lock.lock();
            if (shared_->askedNumber == number && shared_->asked) {
                shared_->answered = std::move(words);
                shared_->answer.notify_all();
            }
        }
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
    std::lock_guard lock(shared_->mutex);
    shared_->completer = completer;
}

bool isInteractive() { return isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1; }

}  // namespace app

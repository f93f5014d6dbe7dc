// The live console: scenario commands read from a descriptor as they come, with the desktop
// running in real time in between.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "Scenario/ScenarioCommands.h"
#include "Sim/SimNotifications.h"

namespace sim {

namespace {

// A command that waited longer than this for the desktop shows when it came in.
constexpr platform::Duration kShownWait = std::chrono::milliseconds(5);

// Lines from a descriptor, read by a thread of their own as they come and stamped then, so
// that a line that waited while the desktop was busy shows when it came in. Read directly: a
// buffered stream would hold lines that poll() cannot see.
class DescriptorLines final : public ConsoleLines {
public:
    DescriptorLines(int fd, std::function<platform::Time()> clock)
        : fd_(fd),
          clock_(std::move(clock)),
          ready_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        reader_ = std::thread([this] { readLines(); });
    }
    ~DescriptorLines() override {
        signal(stop_);
        reader_.join();
        ::close(ready_);
        ::close(stop_);
    }
    DescriptorLines(const DescriptorLines&) = delete;
    DescriptorLines& operator=(const DescriptorLines&) = delete;

    ConsoleRead next(std::chrono::milliseconds timeout) override {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (!lines_.empty()) {
                    ConsoleRead read = std::move(lines_.front());
                    lines_.pop_front();
                    return read;
                }
                if (atEnd_) return {ConsoleRead::end, {}};
            }
            pollfd descriptors[] = {{ready_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            int timeoutMs = timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
            if (poll(descriptors, 2, timeoutMs) <= 0 || descriptors[0].revents == 0) return {ConsoleRead::timedOut, {}};
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(ready_, &count, sizeof count);
        }
    }

private:
    static void signal(int fd) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
    }
    void readLines() {
        std::string buffered;
        bool isEnd = false;
        while (!isEnd) {
            pollfd descriptors[] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (poll(descriptors, 2, -1) < 0) {
                if (errno == EINTR) continue;
                isEnd = true;
            } else if (descriptors[1].revents != 0) {
                return;
            } else {
                char chunk[4096];
                const ssize_t got = ::read(fd_, chunk, sizeof chunk);
                if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (got <= 0) {
                    isEnd = true;
                } else {
                    buffered.append(chunk, static_cast<std::size_t>(got));
                }
            }
            const std::optional<platform::Time> now = clock_ ? std::optional<platform::Time>(clock_()) : std::nullopt;
            std::lock_guard lock(mutex_);
            for (auto newline = buffered.find('\n'); newline != std::string::npos; newline = buffered.find('\n')) {
                lines_.push_back({ConsoleRead::line, buffered.substr(0, newline), now});
                buffered.erase(0, newline + 1);
            }
            if (isEnd) {
                if (!buffered.empty())
                    lines_.push_back({ConsoleRead::line, std::exchange(buffered, std::string()), now});
                atEnd_ = true;
            }
            signal(ready_);
        }
    }

    int fd_;
    std::function<platform::Time()> clock_;
    int ready_;  // readable while lines (or the end) wait to be taken
    int stop_;
    std::mutex mutex_;
    std::deque<ConsoleRead> lines_;  // under mutex_
    bool atEnd_ = false;             // under mutex_
    std::thread reader_;
};

}  // namespace

int ScenarioRunner::runConsole(int inputFd) {
    // Stamped in real time only: a virtual clock belongs to the driving thread.
    std::function<platform::Time()> clock;
    if (desktop_.scheduler().clock() == ClockKind::realClock) clock = [this] { return desktop_.now(); };
    DescriptorLines lines(inputFd, std::move(clock));
    return runConsole(lines);
}

int ScenarioRunner::runConsole(ConsoleLines& lines) {
    lines.setWakeDescriptor(desktop_.notifications().busDescriptor());
    std::size_t number = 0;
    bool anyUnparsed = false;
    platform::Time commandEnded = desktop_.now();
    for (;;) {
        desktop_.runDue();
        // Wake for the desktop's next due work, at least once a second; each millisecond while
        // another process's queue works beside the desktop, as what it hands back is due at once.
        auto timeout = std::chrono::milliseconds(desktop_.scheduler().isBesideBusy() ? 1 : -1);
        if (auto next = desktop_.scheduler().nextDue()) {
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*next - desktop_.now()).count();
            timeout = std::chrono::milliseconds(std::clamp<long long>(wait, 0, timeout.count() < 0 ? 1000 : 1));
        }
        auto read = lines.next(timeout);
        if (read.kind == ConsoleRead::end) break;
        if (read.kind == ConsoleRead::timedOut) continue;
        ++number;
        std::string_view text = read.text;
        if (number == 1 && text.starts_with(scenario::kByteOrderMark))
            text.remove_prefix(scenario::kByteOrderMark.size());
        auto parsed = parseScenarioLine(text);
        if (parsed.error) {
            std::cerr << "console:" << number << ": " << *parsed.error << '\n';
            anyUnparsed = true;
            continue;
        }
        if (parsed.command) {
            // A line that came in while the desktop was busy waited from then; one that came
            // while the command before ran waited from that command's end.
            if (read.arrived) {
                const platform::Time arrived = std::max(*read.arrived, commandEnded);
                if (desktop_.now() - arrived > kShownWait) arrivedAt_ = arrived;
            }
            execute(parsed.command, number, "console", text);
            commandEnded = desktop_.now();
        }
    }
    // As a scenario file ends: 2 when a line did not parse, 1 when an expect failed.
    if (anyUnparsed) return 2;
    return failures_ > 0 ? 1 : 0;
}

}  // namespace sim

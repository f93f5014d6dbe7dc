// The live console: scenario commands read from a descriptor as they come, with the desktop
// running in real time in between.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>

#include "Scenario/ScenarioCommands.h"
#include "Sim/SimNotifications.h"

namespace sim {

namespace {

// Lines from a descriptor, read directly: a buffered stream would hold lines that poll() cannot
// see, and they would wait for the next keystroke.
class DescriptorLines final : public ConsoleLines {
public:
    explicit DescriptorLines(int fd) : fd_(fd) {}

    ConsoleRead next(std::chrono::milliseconds timeout) override {
        for (;;) {
            auto newline = buffered_.find('\n');
            if (newline != std::string::npos || (atEnd_ && !buffered_.empty())) {
                std::string line = buffered_.substr(0, newline);
                buffered_.erase(0, newline == std::string::npos ? buffered_.size() : newline + 1);
                return {ConsoleRead::line, std::move(line)};
            }
            if (atEnd_) return {ConsoleRead::end, {}};
            pollfd descriptors[] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            int timeoutMs = timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
            if (poll(descriptors, 2, timeoutMs) <= 0 || descriptors[0].revents == 0) return {ConsoleRead::timedOut, {}};
            char chunk[4096];
            ssize_t got = read(fd_, chunk, sizeof chunk);
            if (got <= 0) {
                atEnd_ = true;
            } else {
                buffered_.append(chunk, static_cast<std::size_t>(got));
            }
        }
    }

private:
    int fd_;
    std::string buffered_;
    bool atEnd_ = false;
};

}  // namespace

int ScenarioRunner::runConsole(int inputFd) {
    DescriptorLines lines(inputFd);
    return runConsole(lines);
}

int ScenarioRunner::runConsole(ConsoleLines& lines) {
    lines.setWakeDescriptor(desktop_.notifications().busDescriptor());
    std::size_t number = 0;
    bool anyUnparsed = false;
    for (;;) {
        desktop_.runDue();
        // Wake for the desktop's next due work, at least once a second.
        auto timeout = std::chrono::milliseconds(-1);
        if (auto next = desktop_.scheduler().nextDue()) {
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*next - desktop_.now()).count();
            timeout = std::chrono::milliseconds(std::clamp<long long>(wait, 0, 1000));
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
        if (parsed.command) execute(parsed.command, number, "console", text);
    }
    // As a scenario file ends: 2 when a line did not parse, 1 when an expect failed.
    if (anyUnparsed) return 2;
    return failures_ > 0 ? 1 : 0;
}

}  // namespace sim

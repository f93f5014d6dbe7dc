// The console on a terminal: lines read with libedit (editing, history), and a transcript that
// keeps the prompt below what the desktop prints.
#pragma once

#include <chrono>
#include <memory>
#include <streambuf>
#include <utility>

#include "Scenario/Scenario.h"

namespace app {

// The prompt of the line being typed.
inline constexpr const char* kConsolePrompt = "> ";

// The transcript on the terminal. A line it prints takes the place of the prompt, which is
// drawn again below it.
class TerminalTranscript final : public std::streambuf {
protected:
    int overflow(int c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

private:
    void put(const char* text, std::size_t count);
    bool atLineStart_ = true;
};

// Lines typed on the terminal, with libedit's editing, history and Tab completion. libedit reads on a thread of
// its own, blocking as a line editor does, and hands each line over; the desktop goes on
// meanwhile. One at a time: libedit's readline interface keeps its state in the process.
class EditedLines final : public sim::ConsoleLines {
public:
    EditedLines();
    ~EditedLines() override;
    EditedLines(const EditedLines&) = delete;
    EditedLines& operator=(const EditedLines&) = delete;

    sim::ConsoleRead next(std::chrono::milliseconds timeout) override;
    void setCompleter(const Completer& completer) override;

    // Puts the terminal back as it was before the console, from a signal's thread too.
    static void restoreTerminal();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// Whether standard input and output are a terminal, so that the console edits lines.
bool isInteractive();

}  // namespace app

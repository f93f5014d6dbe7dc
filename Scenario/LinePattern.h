// A regular expression that a whole output line is matched against, for `expect stdout|log
// --matching`: PCRE2 through GLib, whose matcher keeps its backtracking on the heap and stops at
// a limit, so that neither a long line nor a pathological pattern can exhaust the stack or run
// without end. Immutable once made; any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sim::scenario {

class LinePattern {
public:
    // The most backtracking steps one line may take: far beyond what a sensible pattern needs
    // on a log line, reached in milliseconds by one that backtracks exponentially.
    static constexpr std::size_t kMatchLimit = 1'000'000;

    // Absent, with the reason in `error`, when the text is not a regular expression (PCRE2
    // syntax, UTF-8).
    static std::optional<LinePattern> compile(std::string_view pattern, std::string& error);

    enum class Outcome { matches, differs, undecided };
    // Whether the pattern matches the whole line. `undecided` (with the reason in `why`) when the
    // matcher gave up: the limit of steps, or a line that is not UTF-8.
    Outcome match(std::string_view line, std::string* why = nullptr) const;

private:
    explicit LinePattern(std::shared_ptr<void> regex) : regex_(std::move(regex)) {}
    std::shared_ptr<void> regex_;  // a GRegex
};

}  // namespace sim::scenario

// What the scenario parser owes every line of text: a command, or one line of error that says
// what was expected, and never an exception or a crash. A blank line or a comment gives
// neither. Used by the fuzz target and by the test that replays the inputs it found faults
// with.
#pragma once

#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "Scenario/Scenario.h"

namespace fuzzing {

// Nothing when every line held; else what broke, with the line.
inline std::optional<std::string> checkScenarioText(std::string_view text) {
    while (!text.empty()) {
        // Lines as a scenario file is read: split at each newline.
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

        std::string_view trimmed = line;
        while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
        const bool isBlankOrComment = trimmed.empty() || trimmed.front() == '#';

        const sim::ParsedLine parsed = sim::parseScenarioLine(line);
        const std::string shown = "\"" + std::string(line) + "\"";
        if (isBlankOrComment) {
            if (parsed.command || parsed.error) return "a blank line or comment gave a command or an error: " + shown;
            continue;
        }
        if (parsed.command && parsed.error) return "both a command and an error for " + shown;
        if (!parsed.command && !parsed.error) return "neither a command nor an error for " + shown;
        if (parsed.error && (parsed.error->empty() || parsed.error->find('\n') != std::string::npos)) {
            return "an error that is not one line of text for " + shown + ": \"" + *parsed.error + "\"";
        }
    }
    return std::nullopt;
}

}  // namespace fuzzing

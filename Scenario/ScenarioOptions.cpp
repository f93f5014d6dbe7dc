// The values scenario commands take: durations, whole numbers, integers and reals, each read
// in one place and refused when negative, not finite or beyond its maximum.
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "Scenario/ScenarioCommands.h"

namespace sim {

std::optional<platform::Duration> parseDuration(std::string_view text) {
    text = scenario::trim(text);
    double scale = 1.0;
    if (text.ends_with("ms")) {
        scale = 0.001;
        text.remove_suffix(2);
    } else if (text.ends_with("s")) {
        text.remove_suffix(1);
    } else if (text.ends_with("m")) {
        scale = 60.0;
        text.remove_suffix(1);
    } else if (text.ends_with("h")) {
        scale = 60.0 * 60;
        text.remove_suffix(1);
    } else if (text.ends_with("d")) {
        scale = 24.0 * 60 * 60;
        text.remove_suffix(1);
    }
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    double amount = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), amount);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(amount)) return std::nullopt;
    double secondsValue = amount * scale;
    if (secondsValue < 0 || secondsValue > kMaxDurationSeconds) return std::nullopt;
    return platform::seconds(secondsValue);
}

namespace scenario {

std::string inQuotes(std::string_view text) {
    // A control character (a Ctrl-D typed into a line) would not show: it is written out.
    std::string out = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            constexpr const char* kHex = "0123456789abcdef";
            out += std::string("\\x") + kHex[byte >> 4] + kHex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

bool waitFor(Desktop& desktop, platform::Duration within, const std::function<bool()>& condition) {
    platform::Time deadline = desktop.now() + within;
    while (!condition()) {
        auto next = desktop.scheduler().nextDue();
        if (!next || *next > deadline) {
            desktop.runUntil(deadline);
            return condition();
        }
        desktop.runUntil(*next);
    }
    return true;
}

CLI::Option* addDuration(CLI::App* command, const std::string& name, std::optional<platform::Duration>& target,
                         const std::string& description) {
    auto* option = command->add_option_function<std::string>(
        name,
        [&target, name](const std::string& text) {
            target = parseDuration(text);
            if (!target) {
                throw CLI::ValidationError(
                    name,
                    "expected a duration such as 0.5s, 100ms, 2m, 1h or 2d (at most a year), got " + inQuotes(text));
            }
        },
        description);
    return option->type_name("DURATION");
}

CLI::Option* addWithin(CLI::App* command, std::optional<platform::Duration>& target) {
    return addDuration(command, "--within", target, "wait up to this long for it");
}

namespace {

template <typename Number>
std::optional<Number> parseWhole(std::string_view text) {
    Number value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

CLI::Validator wholeNumber(std::uint64_t minimum, std::uint64_t maximum) {
    return CLI::Validator(
        [minimum, maximum](std::string& text) -> std::string {
            // from_chars takes no sign for an unsigned number: "-1" is refused, not wrapped.
            auto value = parseWhole<std::uint64_t>(text);
            if (value && *value >= minimum && *value <= maximum) return {};
            return "expected a whole number from " + std::to_string(minimum) + " to " + std::to_string(maximum) +
                   ", got " + inQuotes(text);
        },
        "");
}

CLI::Validator integerIn(std::int64_t minimum, std::int64_t maximum) {
    return CLI::Validator(
        [minimum, maximum](std::string& text) -> std::string {
            auto value = parseWhole<std::int64_t>(text);
            if (value && *value >= minimum && *value <= maximum) return {};
            return "expected an integer from " + std::to_string(minimum) + " to " + std::to_string(maximum) + ", got " +
                   inQuotes(text);
        },
        "");
}

CLI::Validator integer64() {
    return integerIn(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}

std::optional<double> parseFiniteReal(std::string_view text) {
    // A leading "+" is not part of from_chars' grammar; a number written so is still a number.
    if (text.starts_with('+')) text.remove_prefix(1);
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

CLI::Validator finiteReal() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            if (parseFiniteReal(text)) return {};
            return "expected a finite real number, got " + inQuotes(text);
        },
        "");
}

CLI::Validator realIn(double minimum, double maximum) {
    return CLI::Validator(
        [minimum, maximum](std::string& text) -> std::string {
            auto value = parseFiniteReal(text);
            if (value && *value >= minimum && *value <= maximum) return {};
            return "expected a number from " + CLI::detail::to_string(minimum) + " to " +
                   CLI::detail::to_string(maximum) + ", got " + inQuotes(text);
        },
        "");
}

CLI::Option* addCount(CLI::App* command, std::optional<std::size_t>& target) {
    return command->add_option("--count", target, "exactly this many times (default: at least once)")
        ->type_name("N")
        ->check(wholeNumber(0, kMaxCount));
}

}  // namespace scenario

}  // namespace sim

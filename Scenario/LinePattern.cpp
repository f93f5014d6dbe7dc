#include "Scenario/LinePattern.h"

#include <glib.h>

namespace sim::scenario {

namespace {

GRegex* compileRaw(const std::string& text, std::string& error) {
    GError* failure = nullptr;
    GRegex* regex = g_regex_new(text.c_str(), G_REGEX_OPTIMIZE, static_cast<GRegexMatchFlags>(0), &failure);
    if (regex == nullptr) {
        error = failure != nullptr ? failure->message : "not a regular expression";
        g_clear_error(&failure);
    }
    return regex;
}

}  // namespace

std::optional<LinePattern> LinePattern::compile(std::string_view pattern, std::string& error) {
    std::string text(pattern);
    if (text.find('\0') != std::string::npos) {
        error = "a pattern cannot hold a NUL byte";
        return std::nullopt;
    }
    // The pattern's own limits could only lower ours, but a pattern that sets one is refused
    // all the same: what a check may cost is not the check's to choose.
    if (text.find("(*LIMIT_") != std::string::npos) {
        error = "a pattern cannot set the matcher's limits";
        return std::nullopt;
    }
    // Compiled alone first, so that the groups are balanced and the wrapping below can only
    // anchor the pattern, never change what it means (a pattern ending in an open \Q or a
    // comment fails to compile wrapped, and is refused).
    if (GRegex* alone = compileRaw(text, error)) {
        g_regex_unref(alone);
    } else {
        return std::nullopt;
    }
    std::string anchored = "(*LIMIT_MATCH=" + std::to_string(kMatchLimit) + ")\\A(?:" + text + ")\\z";
    GRegex* regex = compileRaw(anchored, error);
    if (regex == nullptr) return std::nullopt;
    return LinePattern(std::shared_ptr<void>(regex, [](void* r) { g_regex_unref(static_cast<GRegex*>(r)); }));
}

LinePattern::Outcome LinePattern::match(std::string_view line, std::string* why) const {
    if (!g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr)) {
        if (why != nullptr) *why = "the line is not UTF-8";
        return Outcome::undecided;
    }
    GError* failure = nullptr;
    gboolean found =
        g_regex_match_full(static_cast<const GRegex*>(regex_.get()), line.data(), static_cast<gssize>(line.size()), 0,
                           static_cast<GRegexMatchFlags>(0), nullptr, &failure);
    if (failure != nullptr) {
        if (why != nullptr) *why = failure->message;
        g_clear_error(&failure);
        return Outcome::undecided;
    }
    return found ? Outcome::matches : Outcome::differs;
}

}  // namespace sim::scenario

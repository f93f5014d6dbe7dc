#include "Sim/Effects.h"

#include <algorithm>
#include <cstdio>

namespace sim {

std::string_view effectKindName(EffectKind kind) {
    // There is no default case, so a compiler can warn about a kind without a name; a value
    // outside the enum falls through to "?".
    switch (kind) {
        case EffectKind::standardOutput:
            return "stdout";
        case EffectKind::systemLog:
            return "log";
        case EffectKind::notificationPosted:
            return "posted";
        case EffectKind::terminated:
            return "terminated";
        case EffectKind::inputSourceSelected:
            return "selected";
        case EffectKind::urlOpened:
            return "opened";
        case EffectKind::fileRevealed:
            return "revealed";
        case EffectKind::windowShown:
            return "shown";
        case EffectKind::windowClosed:
            return "closed";
        case EffectKind::windowRedrawn:
            return "redrawn";
        case EffectKind::scriptRun:
            return "script";
        case EffectKind::screenCaptureRequested:
            return "capture-request";
        case EffectKind::mouseEventPosted:
            return "mouse-event";
        case EffectKind::keyTyped:
            return "typed";
        case EffectKind::tapDisabled:
            return "tap-off";
        case EffectKind::tapEnabled:
            return "tap-on";
        case EffectKind::settingWritten:
            return "wrote";
        case EffectKind::notificationReceived:
            return "heard";
    }
    return "?";
}

void Effects::record(platform::Time time, EffectKind kind, std::string subject, std::optional<std::string> detail) {
    Effect effect{time, kind, std::move(subject), std::move(detail)};
    if (kind == EffectKind::notificationReceived && heardKept_ >= kHeardKept) {
        if (listener_) listener_(effect);
        return;
    }
    if (kind == EffectKind::notificationReceived) ++heardKept_;
    effects_.push_back(std::move(effect));
    if (listener_) listener_(effects_.back());
}

std::vector<Effect> Effects::ofKind(EffectKind kind) const {
    std::vector<Effect> out;
    std::copy_if(effects_.begin(), effects_.end(), std::back_inserter(out),
                 [kind](const Effect& e) { return e.kind == kind; });
    return out;
}

// Without a subject, every effect of the kind counts; an empty subject is a real filter and
// matches only empty ones.
std::size_t Effects::count(EffectKind kind, std::optional<std::string_view> subject) const {
    return static_cast<std::size_t>(std::count_if(effects_.begin(), effects_.end(), [&](const Effect& e) {
        return e.kind == kind && (!subject || e.subject == *subject);
    }));
}

bool Effects::contains(EffectKind kind, std::string_view subject) const { return count(kind, subject) > 0; }

std::string formatTime(platform::Time time) {
    char buffer[32];
    double seconds = std::chrono::duration<double>(time.sinceOrigin).count();
    // Pads to nine characters so that lines align: 12.5 seconds gives "[   12.500s]". From 100000
    // seconds on the column grows wider.
    std::snprintf(buffer, sizeof buffer, "[%9.3fs]", seconds);
    return buffer;
}

std::string formatEffect(const Effect& effect) {
    std::string line = formatTime(effect.time);
    line += ' ';
    std::string kind(effectKindName(effect.kind));
    // Pads short names to ten characters; the max keeps resize from cutting longer ones. "posted"
    // gains four spaces, while "mouse-event", with eleven characters, stays whole.
    kind.resize(std::max<std::size_t>(kind.size(), 10), ' ');
    line += kind;
    line += ' ';
    line += effect.subject;
    if (effect.detail) {
        line += "  (";
        line += *effect.detail;
        line += ')';
    }
    return line;
}

}  // namespace sim

// The record of everything observable that the agent did on the simulated desktop, each with
// its time. Tests assert on it; the transcript printer prints it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Dispatch.h"

namespace sim {

enum class EffectKind {
    standardOutput,       // subject: the line
    systemLog,            // subject: the line
    notificationPosted,   // subject: the name; detail: the object
    terminated,           // subject: "agent"
    inputSourceSelected,  // subject: the input source identifier
    urlOpened,            // subject: the address
    fileRevealed,         // subject: the path
    windowShown,          // subject: the window title
    windowClosed,         // subject: the window title
    windowRedrawn,        // subject: the window title: what a shown window draws changed
    scriptRun,            // subject: the script source; detail: the outcome
    screenCaptureRequested,
    mouseEventPosted,  // subject: the event type
    keyTyped,          // subject: the text in quotes; detail: the input source and the application
    tapDisabled,       // subject: the tap ("tap 1"); detail: why
    tapEnabled,        // subject: the tap
    settingWritten,    // subject: the key the agent's write put into the settings file
    // subject: the name; detail: the object. Posted by another process and brought by the
    // session bus (the live console only).
    notificationReceived,
};

std::string_view effectKindName(EffectKind kind);

struct Effect {
    platform::Time time;
    EffectKind kind;
    std::string subject;
    std::optional<std::string> detail;
};

class Effects {
public:
    // Of the posts heard from other processes, only this many are kept (the first ones); the
    // listener is told of every one. Another process posts at will.
    static constexpr std::size_t kHeardKept = 1000;

    void record(platform::Time time, EffectKind kind, std::string subject,
                std::optional<std::string> detail = std::nullopt);

    const std::vector<Effect>& all() const { return effects_; }
    std::vector<Effect> ofKind(EffectKind kind) const;
    std::size_t count(EffectKind kind, std::optional<std::string_view> subject = std::nullopt) const;
    bool contains(EffectKind kind, std::string_view subject) const;
    void clear() {
        effects_.clear();
        heardKept_ = 0;
    }

    // Called for every effect as it is recorded (the live transcript).
    void setListener(std::function<void(const Effect&)> listener) { listener_ = std::move(listener); }

private:
    std::vector<Effect> effects_;
    std::size_t heardKept_ = 0;
    std::function<void(const Effect&)> listener_;
};

// "[   5.000s] posted  AddLocationInfoByVanekeyAgent": one transcript line.
std::string formatEffect(const Effect& effect);
std::string formatTime(platform::Time time);

}  // namespace sim

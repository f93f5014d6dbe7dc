// Which input method framework the agent speaks to: fcitx5 when its controller is on the
// session bus, IBus otherwise, unless the user names one. Any thread; used at start-up.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <string_view>

#include "Linux/Problem.h"

namespace linuxdesktop {

enum class InputFramework { ibus, fcitx5 };

std::optional<InputFramework> inputFrameworkNamed(std::string_view name);
std::string_view nameOf(InputFramework framework);

struct InputFrameworkChoice {
    InputFramework framework = InputFramework::ibus;
    // How it was made, for the log.
    std::string how;
};

// `requested` is the user's word (a flag or VANEKEY_INPUT_FRAMEWORK), `requestedBy` where it
// came from; without it the session bus decides (a name's owner, asked without starting it).
InputFrameworkChoice chooseInputFramework(GDBusConnection* sessionBus, std::optional<InputFramework> requested,
                                          std::string_view requestedBy);

// IBus chosen and not there (`ibusProblem`): fcitx5 answering for IBus (its IBus front end) is
// told as such, never as a broken IBus; with neither framework, both are named. Otherwise
// IBus's own problem.
Problem whyNoIBus(GDBusConnection* sessionBus, const Problem& ibusProblem, bool wasRequested,
                  std::string_view requestedBy);

// Whether fcitx5 owns IBus's name on the session bus. False without a bus.
bool isFcitx5PosingAsIBus(GDBusConnection* sessionBus);

}  // namespace linuxdesktop

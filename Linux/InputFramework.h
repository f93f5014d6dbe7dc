// Which input method framework the agent speaks to: fcitx5 when its controller is on the
// session bus, IBus otherwise, unless the user names one. Any thread; used at start-up.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <string_view>

namespace linuxdesktop {

enum class InputFramework { ibus, fcitx5 };

std::optional<InputFramework> inputFrameworkNamed(std::string_view name);
std::string_view nameOf(InputFramework framework);

// The framework to use, or what is wrong and what to install or start.
struct InputFrameworkChoice {
    std::optional<InputFramework> framework;
    std::string problem;
    // Said beside a choice that works: how it was made, for the log.
    std::string how;
};

// `requested` is the user's word (a flag or VANEKEY_INPUT_FRAMEWORK), `requestedBy` where it
// came from; without it the session bus decides. The chosen framework is probed: one that
// does not answer is a problem, and fcitx5 answering for IBus (as its IBus front end does) is
// told as such, never as a broken IBus.
InputFrameworkChoice chooseInputFramework(GDBusConnection* sessionBus, std::optional<InputFramework> requested,
                                          std::string_view requestedBy);

// Whether fcitx5 owns IBus's name on the session bus (its IBus front end): an IBus that is
// not one. False without a bus.
bool isFcitx5PosingAsIBus(GDBusConnection* sessionBus);

}  // namespace linuxdesktop

// What scenarios ask of the agent's own code, which only the program's composition root may
// call. Driven from the desktop's thread, on the agent's main queue.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Platform/Application.h"

namespace app {

// Starts the agent's permission watch with these kinds ("accessibility", "full-disk",
// "screen-recording", "none"; none at all: a watch of nothing), in this order, as its window's rows: the watch it
// starts at launch, with other rows.
void watchPermissions(const std::vector<std::string>& kinds);

// What the running agent's delegate holds that the desktop cannot see, as "name: value" lines
// for the console's status: its set-up mode and whether Fn is down.
std::vector<std::string> agentStatus(const std::shared_ptr<platform::ApplicationDelegate>& delegate);

}  // namespace app

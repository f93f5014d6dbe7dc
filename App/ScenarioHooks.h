// What scenarios ask of the agent's own code, which only the program's composition root may
// call. Driven from the desktop's thread, on the agent's main queue.
#pragma once

#include <string>
#include <vector>

namespace app {

// Starts the agent's permission watch with these kinds ("accessibility", "full-disk",
// "screen-recording"), in this order, as its window's rows: the watch it starts at launch, with
// other rows.
void watchPermissions(const std::vector<std::string>& kinds);

}  // namespace app

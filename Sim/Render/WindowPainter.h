// Draws a window as the simulated screen shows it, into a cairo image surface: the title bar,
// the view tree in its frames, translucency over a neutral desktop backdrop, in one
// appearance. Internal to Sim/; main queue only, as it reads the view tree.
#pragma once

#include <optional>
#include <string>

#include "Platform/Application.h"
#include "Platform/UI/Window.h"
#include "Sim/Render/ScreenResources.h"
#include "Sim/Render/WindowSnapshot.h"

namespace sim::screen {

// The window's frame filling the surface at kSnapshotScale pixels per point, transparent beyond
// its rounded corners. Absent for a window without area or one too large to draw, with the
// reason in error.
std::optional<SurfaceRef> paintWindow(const platform::ui::Window& window, platform::Appearance appearance,
                                      std::string* error);

}  // namespace sim::screen

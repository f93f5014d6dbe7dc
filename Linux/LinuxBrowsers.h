// The web browsers of a Linux desktop, by the names the workspace gives applications: the GTK
// application id, else the WM_CLASS class, and the desktop file id a launcher knows them by.
// Pure and allocation-free: read on the keyboard's path. Any thread.
#pragma once

#include <string_view>

namespace linuxdesktop {

// Whether the name (compared without case; a desktop file id's ".desktop" taken off) is one of
// the common browsers': Firefox and Firefox ESR, Chromium, Google Chrome, Brave, Microsoft
// Edge, Vivaldi, Opera, LibreWolf, GNOME Web, Falkon, with their Flatpak ids.
bool isWebBrowserName(std::string_view name);

}  // namespace linuxdesktop

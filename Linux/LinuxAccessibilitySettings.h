// What the permission window's Authorize does on the Linux desktop, where no pane grants trust:
// it asks the user, in a dialog of its own, whether to turn the desktop's accessibility on,
// and on yes turns it on for the session (org.a11y.Status IsEnabled) and, where GNOME's setting
// exists, for the logins after it. Main queue only; nothing in it waits for an answer.
#pragma once

#include <gio/gio.h>

#include <string_view>

namespace linuxdesktop {

// Whether the address is the pane of accessibility trust the agent opens to ask for it.
bool isAccessibilitySettingsURL(std::string_view url);

// Shows the question (once: a second call while it is up brings it to the front). The answer
// comes on the main loop; `bus` (the session bus, borrowed, kept while the question is up)
// carries the change. False, and nothing shown, without a bus or a display.
bool offerToTurnOnAccessibility(GDBusConnection* bus);

}  // namespace linuxdesktop

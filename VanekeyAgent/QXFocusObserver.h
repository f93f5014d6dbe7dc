// Follows the frontmost application and the keyboard focus for the agent's own settings: an
// application that comes forward gets its default input source ("agentAppInputSources"), and,
// with "agentSwitchOnFocusChange", a move of the focus is checked against the recorded places
// as a click is. Without either key it selects nothing and reads no element. Main queue.
#pragma once

#include <optional>

#include "Platform/Dispatch.h"
#include "Platform/Observation.h"
#include "Platform/Workspace.h"

class QXFocusObserver {
public:
    // Subscribes to both changes; they end with the object. Once, at launch.
    void start();

    // An application (or none) came forward.
    void handleFrontmostApplication(const platform::ApplicationRef& application);
    // The frontmost application's focus moved.
    void handleFocusChange();
    // Every left-button press: the click's own check, a moment later, covers the focus move the
    // press makes, so the move is not checked (and counted) twice.
    void noteMouseDown() { lastMouseDown_ = platform::now(); }

private:
    // Whether a click's check is still to come, which will see the focus as it is by then.
    bool isClickCheckPending() const;

    platform::ObservationRef activation_;
    platform::ObservationRef focus_;
    std::optional<platform::Time> lastMouseDown_;
};

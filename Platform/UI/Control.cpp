/*
 * Sizes a control by letting the backend measure what the subclass returns from content(), and
 * passes font and enabled changes through setDrawn.
 */
#include "Platform/UI/Control.h"

namespace platform::ui {

void Control::setFont(Font font) { setDrawn("Control::setFont", font_, font); }

void Control::setEnabled(bool enabled) { setDrawn("Control::setEnabled", isEnabled_, enabled); }

void Control::sizeToFit() {
    auto& backend = uiBackend();
    backend.requireMainQueue("Control::sizeToFit");
    setFrameSize(backend.fittingSize(content()));
}

}  // namespace platform::ui

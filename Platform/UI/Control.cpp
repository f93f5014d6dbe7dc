#include "Platform/UI/Control.h"

namespace platform::ui {

void Control::sizeToFit() {
    auto& backend = uiBackend();
    backend.requireMainQueue("Control::sizeToFit");
    setFrameSize(backend.fittingSize(content()));
}

}  // namespace platform::ui

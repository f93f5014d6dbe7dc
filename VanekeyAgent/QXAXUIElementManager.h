// Finds the focused accessibility element. Stateless; main queue.
#pragma once

#include "Platform/Accessibility.h"

class QXAXUIElementManager {
public:
    // The system-wide focused element, owned by the caller; null when there is none or the
    // value is not an element.
    static platform::ElementRef focusedElement();
};

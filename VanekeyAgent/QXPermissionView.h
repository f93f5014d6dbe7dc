// The permission window's root view: flipped, so that the window is laid out from its top.
// Main queue.
#pragma once

#include "Platform/UI/View.h"

class QXPermissionView : public platform::ui::View {
public:
    using View::View;

    bool isFlipped() const override { return true; }
};

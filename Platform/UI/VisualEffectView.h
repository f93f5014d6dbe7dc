// A visual-effect view (NSVisualEffectView): a translucent material blended with what lies
// behind or within the window. Main queue only.
#pragma once

#include "Platform/UI/View.h"

namespace platform::ui {

// NSVisualEffectBlendingMode, NSVisualEffectMaterial (the few in use) and NSVisualEffectState
// raw values.
enum class BlendingMode : int { behindWindow = 0, withinWindow = 1 };
enum class VisualEffectMaterial : int {
    appearanceBased = 0,
    titlebar = 3,
    sidebar = 7,
    windowBackground = 12,
    hudWindow = 13,
    underWindowBackground = 21
};
enum class VisualEffectState : int { followsWindowActiveState = 0, active = 1, inactive = 2 };

class VisualEffectView : public View {
public:
    using View::View;

    const BlendingMode& blendingMode = blendingMode_;
    void setBlendingMode(BlendingMode mode) { setDrawn("VisualEffectView::setBlendingMode", blendingMode_, mode); }
    const VisualEffectMaterial& material = material_;
    void setMaterial(VisualEffectMaterial material) { setDrawn("VisualEffectView::setMaterial", material_, material); }
    const VisualEffectState& state = state_;
    void setState(VisualEffectState state) { setDrawn("VisualEffectView::setState", state_, state); }

private:
    BlendingMode blendingMode_ = BlendingMode::behindWindow;
    VisualEffectMaterial material_ = VisualEffectMaterial::appearanceBased;
    VisualEffectState state_ = VisualEffectState::followsWindowActiveState;
};

}  // namespace platform::ui

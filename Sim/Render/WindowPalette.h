// The colours of the simulated screen in each appearance, and the resolution of a view's
// colour against them. Internal to Sim/: the window painter's.
#pragma once

#include "Platform/Application.h"
#include "Platform/UI/Graphics.h"

namespace sim::screen {

// A colour with its components from 0 to 1, not premultiplied.
struct Rgba {
    double red = 0, green = 0, blue = 0, alpha = 0;
    Rgba times(double factor) const { return Rgba{red, green, blue, alpha * factor}; }
};

constexpr Rgba grey(double white, double alpha = 1) { return Rgba{white, white, white, alpha}; }

// The system's colours in one appearance.
struct Palette {
    Rgba backdropTop, backdropBottom;  // the desktop behind the window
    Rgba effectTint;                   // a visual-effect view's material, over what it blends with
    Rgba hudTint;                      // the HUD material is dark in both appearances
    Rgba windowBackground;
    Rgba titleBar, titleBarSeparator, windowOutline, titleButtonDisabled;
    Rgba label, secondaryLabel;
    Rgba accent, onAccent;
    Rgba separator, boxBorder, groupBoxFill;
    Rgba pushBezel, pushBezelBorder, pushBezelShadow;
    Rgba checkboxFill, checkboxBorder;
    Rgba textBackground, textBezelBorder;
};

Palette paletteFor(platform::Appearance appearance);

// A view's colour: a system colour as the palette has it, any other as it is.
Rgba resolve(const platform::ui::Color& color, const Palette& palette);

}  // namespace sim::screen

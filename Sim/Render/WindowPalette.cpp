#include "Sim/Render/WindowPalette.h"

namespace sim::screen {

Palette paletteFor(platform::Appearance appearance) {
    Palette p;
    p.onAccent = grey(1);
    p.hudTint = Rgba{0.08, 0.08, 0.09, 0.78};
    if (appearance == platform::Appearance::darkAqua) {
        p.backdropTop = Rgba{0.20, 0.23, 0.30, 1};
        p.backdropBottom = Rgba{0.09, 0.10, 0.14, 1};
        p.effectTint = Rgba{0.13, 0.13, 0.14, 0.78};
        p.windowBackground = grey(0.196);
        p.titleBar = grey(0.17);
        p.titleBarSeparator = grey(0, 0.6);
        p.windowOutline = grey(1, 0.2);
        p.titleButtonDisabled = grey(0.36);
        p.label = grey(1, 0.85);
        p.secondaryLabel = grey(1, 0.55);
        p.accent = Rgba{0.039, 0.518, 1, 1};
        p.separator = grey(1, 0.1);
        p.boxBorder = grey(1, 0.25);
        p.groupBoxFill = grey(1, 0.05);
        p.pushBezel = grey(1, 0.25);
        p.pushBezelBorder = grey(1, 0.06);
        p.pushBezelShadow = grey(0, 0.3);
        p.checkboxFill = grey(1, 0.14);
        p.checkboxBorder = grey(1, 0.12);
        p.textBackground = grey(0.12);
        p.textBezelBorder = grey(1, 0.15);
    } else {
        p.backdropTop = Rgba{0.74, 0.80, 0.88, 1};
        p.backdropBottom = Rgba{0.55, 0.62, 0.74, 1};
        p.effectTint = Rgba{0.96, 0.96, 0.96, 0.78};
        p.windowBackground = grey(0.925);
        p.titleBar = grey(0.9);
        p.titleBarSeparator = grey(0, 0.1);
        p.windowOutline = grey(0, 0.22);
        p.titleButtonDisabled = grey(0.8);
        p.label = grey(0, 0.85);
        p.secondaryLabel = grey(0, 0.5);
        p.accent = Rgba{0, 0.478, 1, 1};
        p.separator = grey(0, 0.1);
        p.boxBorder = grey(0, 0.25);
        p.groupBoxFill = grey(0, 0.05);
        p.pushBezel = grey(1);
        p.pushBezelBorder = grey(0, 0.18);
        p.pushBezelShadow = grey(0, 0.12);
        p.checkboxFill = grey(1);
        p.checkboxBorder = grey(0, 0.3);
        p.textBackground = grey(1);
        p.textBezelBorder = grey(0, 0.25);
    }
    return p;
}

Rgba resolve(const platform::ui::Color& color, const Palette& palette) {
    namespace ui = platform::ui;
    if (!color.system) return grey(color.white, color.alpha);
    switch (*color.system) {
        case ui::SystemColor::controlAccent:
            return palette.accent;
        case ui::SystemColor::label:
            return palette.label;
        case ui::SystemColor::lightGray:
            return grey(2.0 / 3.0);
        case ui::SystemColor::clear:
            return grey(0, 0);
    }
    return grey(0, 0);
}

}  // namespace sim::screen

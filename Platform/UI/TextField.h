// A text field (NSTextField), as the agent uses it: a one-line label. Main queue only.
#pragma once

#include <memory>
#include <string>

#include "Platform/UI/Control.h"

namespace platform::ui {

class TextField : public Control {
public:
    // labelWithString:: not editable, not selectable, no bezel, no background, system font,
    // label colour, sized to fit.
    static std::shared_ptr<TextField> label(std::string text);

    using Control::Control;

    std::string stringValue;
    Color textColor = Color::named(SystemColor::label);
    bool isEditable = true;
    bool isSelectable = true;
    bool isBezeled = true;
    bool drawsBackground = true;

protected:
    ControlContent content() const override;
};

}  // namespace platform::ui

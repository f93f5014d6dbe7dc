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

    const std::string& stringValue = stringValue_;
    void setStringValue(std::string value);
    const Color& textColor = textColor_;
    void setTextColor(Color color);
    bool isEditable = true;
    bool isSelectable = true;
    const bool& isBezeled = isBezeled_;
    void setBezeled(bool bezeled);
    const bool& drawsBackground = drawsBackground_;
    void setDrawsBackground(bool draws);

protected:
    ControlContent content() const override;

private:
    std::string stringValue_;
    Color textColor_ = Color::named(SystemColor::label);
    bool isBezeled_ = true;
    bool drawsBackground_ = true;
};

}  // namespace platform::ui

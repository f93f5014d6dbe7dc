// A control (NSControl): a view with a font, an enabled state and a size that fits its
// content, measured by the UI backend. Main queue only.
#pragma once

#include "Platform/UI/Graphics.h"
#include "Platform/UI/UIBackend.h"
#include "Platform/UI/View.h"

namespace platform::ui {

class Control : public View {
public:
    using View::View;

    const Font& font = font_;
    void setFont(Font font);
    const bool& isEnabled = isEnabled_;
    void setEnabled(bool enabled);

    // sizeToFit: the size that the backend measures for the content; the origin stays.
    void sizeToFit();

protected:
    // What the backend measures; the text may point into the control.
    virtual ControlContent content() const = 0;

private:
    Font font_ = Font::systemFont(Font::systemFontSize);
    bool isEnabled_ = true;
};

}  // namespace platform::ui

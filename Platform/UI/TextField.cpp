/*
 * Creates fitted labels and tells the backend what to measure for a text field: its text, font and
 * bezel.
 */
#include "Platform/UI/TextField.h"

#include <utility>

namespace platform::ui {

std::shared_ptr<TextField> TextField::label(std::string text) {
    auto field = std::make_shared<TextField>();
    // The fields are written directly, without setDrawn, while nobody else holds the new field.
    // Text and bezel must be set before sizeToFit, which measures both.
    field->stringValue_ = std::move(text);
    field->isEditable = false;
    field->isSelectable = false;
    field->isBezeled_ = false;
    field->drawsBackground_ = false;
    field->sizeToFit();
    return field;
}

void TextField::setStringValue(std::string value) {
    setDrawn("TextField::setStringValue", stringValue_, std::move(value));
}

void TextField::setTextColor(Color color) { setDrawn("TextField::setTextColor", textColor_, color); }

void TextField::setBezeled(bool bezeled) { setDrawn("TextField::setBezeled", isBezeled_, bezeled); }

void TextField::setDrawsBackground(bool draws) { setDrawn("TextField::setDrawsBackground", drawsBackground_, draws); }

ControlContent TextField::content() const {
    // The text is a view into stringValue_ and becomes invalid when that string changes.
    return ControlContent{ControlKind::textField, stringValue, font, std::nullopt, isBezeled};
}

}  // namespace platform::ui

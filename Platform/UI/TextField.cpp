#include "Platform/UI/TextField.h"

#include <utility>

namespace platform::ui {

std::shared_ptr<TextField> TextField::label(std::string text) {
    auto field = std::make_shared<TextField>();
    field->stringValue = std::move(text);
    field->isEditable = false;
    field->isSelectable = false;
    field->isBezeled = false;
    field->drawsBackground = false;
    field->sizeToFit();
    return field;
}

ControlContent TextField::content() const {
    return ControlContent{ControlKind::textField, stringValue, font, std::nullopt, isBezeled};
}

}  // namespace platform::ui

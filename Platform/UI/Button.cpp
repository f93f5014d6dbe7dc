/*
 * Builds push buttons, checkboxes and image buttons, describes them for measuring and carries out
 * clicks. The factories share makeFitted, whose sizeToFit call reaches content() through Control.
 * A click changes a checkbox's state first and then runs the action.
 */
#include "Platform/UI/Button.h"

#include <utility>

namespace platform::ui {

namespace {
std::shared_ptr<Button> makeFitted(ButtonKind kind, std::string title, std::optional<Image> image,
                                   Button::Action action) {
    auto button = std::make_shared<Button>(kind);
    button->setTitle(std::move(title));
    button->setImage(std::move(image));
    button->action = std::move(action);
    // Measured last, because content() reads the title and the image; the action has no influence
    // on the size.
    button->sizeToFit();
    return button;
}
}  // namespace

std::shared_ptr<Button> Button::push(std::string title, Action action) {
    return makeFitted(ButtonKind::push, std::move(title), std::nullopt, std::move(action));
}

std::shared_ptr<Button> Button::checkbox(std::string title, Action action) {
    return makeFitted(ButtonKind::checkbox, std::move(title), std::nullopt, std::move(action));
}

std::shared_ptr<Button> Button::withImage(Image image, Action action) {
    return makeFitted(ButtonKind::image, std::string(), std::move(image), std::move(action));
}

// The border depends on the kind only at construction; setBordered can change it afterwards for
// any kind.
Button::Button(ButtonKind kind, Rect frame) : Control(frame), kind_(kind), isBordered_(kind != ButtonKind::checkbox) {}

void Button::setTitle(std::string title) { setDrawn("Button::setTitle", title_, std::move(title)); }

void Button::setImage(std::optional<Image> image) { setDrawn("Button::setImage", image_, std::move(image)); }

// Setting the state does not run the action; only performClick does.
void Button::setState(ControlState state) { setDrawn("Button::setState", state_, state); }

void Button::setBezelColor(std::optional<Color> color) { setDrawn("Button::setBezelColor", bezelColor_, color); }

void Button::setBordered(bool bordered) { setDrawn("Button::setBordered", isBordered_, bordered); }

void Button::performClick() {
    uiBackend().requireMainQueue("Button::performClick");
    if (!isEnabled) return;
    if (kind_ == ButtonKind::checkbox) {
        // Off and mixed both turn on, and only on turns off. This precedes the action, so the
        // action reads the new state.
        setState(state_ == ControlState::on ? ControlState::off : ControlState::on);
    }
    // A copy: the action may replace itself or drop the last owner of the button.
    auto run = action;
    // Calling an empty std::function would throw, so a button without an action just ends here. No
    // member is touched after the call, since the button may be gone by then.
    if (run) run();
}

ControlContent Button::content() const {
    ControlKind kind = ControlKind::pushButton;
    if (kind_ == ButtonKind::checkbox) kind = ControlKind::checkbox;
    if (kind_ == ButtonKind::image) kind = ControlKind::imageButton;
    std::optional<Size> imageSize;
    if (image) imageSize = image->size;
    // The text is a view into title_, so the result must be used before the title changes or the
    // button is destroyed. The image size is passed on for any kind that has an image.
    return ControlContent{kind, title, font, imageSize, isBordered};
}

}  // namespace platform::ui

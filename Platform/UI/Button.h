// Buttons (NSButton): push buttons, checkboxes and image buttons, with a std::function as
// target and action. Main queue only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/UI/Control.h"

namespace platform::ui {

enum class ButtonKind { push, checkbox, image };

// NSControlStateValue raw values.
enum class ControlState : int { mixed = -1, off = 0, on = 1 };

class Button : public Control {
public:
    using Action = std::function<void()>;

    // buttonWithTitle:target:action:, checkboxWithTitle:target:action: and
    // buttonWithImage:target:action:, each at a zero frame sized to fit.
    static std::shared_ptr<Button> push(std::string title, Action action);
    static std::shared_ptr<Button> checkbox(std::string title, Action action);
    static std::shared_ptr<Button> withImage(Image image, Action action);

    explicit Button(ButtonKind kind, Rect frame = {});
    ButtonKind kind() const { return kind_; }

    const std::string& title = title_;
    void setTitle(std::string title);
    const std::optional<Image>& image = image_;
    void setImage(std::optional<Image> image);
    const ControlState& state = state_;
    void setState(ControlState state);
    const std::optional<Color>& bezelColor = bezelColor_;  // absent: the system's bezel
    void setBezelColor(std::optional<Color> color);
    const bool& isBordered = isBordered_;  // checkboxes start without
    void setBordered(bool bordered);
    Action action;

    // performClick:, also what a user's click does: a checkbox turns on, or off when it was
    // on, and then the action runs. A disabled button does nothing.
    void performClick();

protected:
    ControlContent content() const override;

private:
    ButtonKind kind_;
    std::string title_;
    std::optional<Image> image_;
    ControlState state_ = ControlState::off;
    std::optional<Color> bezelColor_;
    bool isBordered_;
};

}  // namespace platform::ui

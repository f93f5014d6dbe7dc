// One row of the permission window: the permission's icon, a checkbox that carries its name and
// shows whether it is granted, a grey note under the name and an Authorize button that leads to
// where the permission is granted. Main queue.
#pragma once

#include <memory>

#include "Platform/Geometry.h"
#include "Platform/UI/Button.h"
#include "Platform/UI/ImageView.h"
#include "Platform/UI/TextField.h"
#include "Platform/UI/View.h"
#include "VanekeyAgent/QXPermissionModel.h"

class QXPermissionItem : public platform::ui::View {
public:
    static constexpr double kIconSize = 20;
    // The name and the note start this far from the row's left edge: the icon and a gap of 10.
    static constexpr double kTextX = 30;
    static constexpr double kInfoFontSize = 10;
    // The least room between the note and the Authorize button beside it.
    static constexpr double kAuthorizeGap = 8;

    // Rows are made with std::make_shared: their controls reach them through weak references.
    explicit QXPermissionItem(platform::Rect frame = {});

    bool isFlipped() const override { return true; }

    // Each control is made on first use; the view controller adds them to the row.
    const std::shared_ptr<platform::ui::ImageView>& iconView();
    const std::shared_ptr<platform::ui::Button>& checkButton();
    const std::shared_ptr<platform::ui::TextField>& infoLabel();
    const std::shared_ptr<platform::ui::Button>& authButton();

    const QXPermissionModelRef& model() const { return model_; }
    // Sets the icon, the name and the note for the model's kind and refreshes the state. A null
    // model changes nothing: the row keeps what it shows.
    void setModel(QXPermissionModelRef model);

    // The live check of the model's kind shown on the checkbox, with Authorize hidden while
    // granted; a row without a model is not granted. Returns whether it is granted.
    bool updateStatus();

    void authButtonClicked();
    // The checkbox shows the live state, never the user's click: it is put back, and the click
    // counts as one on Authorize.
    void checkButtonClicked();
    // Leads the user to the settings of the row's permission; nothing for `none` or no model.
    void requestAuthorization();

protected:
    void layout() override;

private:
    // An action that reaches this row while it lives, without keeping it alive.
    platform::ui::Button::Action actionCalling(void (QXPermissionItem::*handler)());

    std::shared_ptr<platform::ui::ImageView> iconView_;
    std::shared_ptr<platform::ui::Button> checkButton_;
    std::shared_ptr<platform::ui::TextField> infoLabel_;
    std::shared_ptr<platform::ui::Button> authButton_;
    QXPermissionModelRef model_;
};

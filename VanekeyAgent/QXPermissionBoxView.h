// The rounded box that holds the permission window's rows: no border, no title, no margins,
// and a translucent fill that follows the system's light or dark appearance by itself.
// Main queue.
#pragma once

#include "Platform/Application.h"
#include "Platform/Geometry.h"
#include "Platform/UI/Box.h"

class QXPermissionBoxView : public platform::ui::Box {
public:
    static constexpr double kCornerRadius = 15;
    // White at 40 % in the light appearance, black at 15 % in the dark one.
    static constexpr platform::ui::Color kLightFill = platform::ui::Color::withWhite(1.0, 0.4);
    static constexpr platform::ui::Color kDarkFill = platform::ui::Color::withWhite(0.0, 0.15);

    // Observes the application's effective appearance from here until destruction.
    explicit QXPermissionBoxView(platform::Rect frame = {});
    ~QXPermissionBoxView() override;

    // The fill for the current appearance: the dark one only when dark aqua matches best.
    void updateFillColor();

private:
    platform::ObservationRef appearanceObservation_;
};

// What a picture of a window shows, read off its view tree: the frames of the visible controls
// and images, in the window's coordinates, and the pairs of them that overlap.
#pragma once

#include <string>
#include <vector>

#include "Platform/UI/Button.h"
#include "Platform/UI/Control.h"
#include "Platform/UI/ImageView.h"
#include "Platform/UI/TextField.h"
#include "Platform/UI/View.h"

namespace testing_support {

struct ShownView {
    const platform::ui::View* view;
    platform::Rect frame;
};

inline void collectShownViews(const platform::ui::View& view, std::vector<ShownView>& out) {
    if (view.isHidden) return;
    // What a person reads or clicks: controls and images, not the boxes and backgrounds beneath.
    if (dynamic_cast<const platform::ui::Control*>(&view) != nullptr ||
        dynamic_cast<const platform::ui::ImageView*>(&view) != nullptr) {
        out.push_back({&view, view.convertRect(view.bounds(), nullptr)});
        return;
    }
    for (const auto& subview : view.subviews()) collectShownViews(*subview, out);
}

inline std::string describeView(const platform::ui::View& view) {
    if (const auto* button = dynamic_cast<const platform::ui::Button*>(&view))
        return "button \"" + button->title + "\"";
    if (const auto* text = dynamic_cast<const platform::ui::TextField*>(&view))
        return "text \"" + text->stringValue + "\"";
    return "an image";
}

// "A over B" for each pair of visible controls that share any area.
inline std::vector<std::string> overlappingViews(const platform::ui::View& root) {
    std::vector<ShownView> shown;
    collectShownViews(root, shown);
    std::vector<std::string> overlaps;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        for (std::size_t j = i + 1; j < shown.size(); ++j) {
            const auto& a = shown[i].frame;
            const auto& b = shown[j].frame;
            if (a.width() <= 0 || a.height() <= 0 || b.width() <= 0 || b.height() <= 0) continue;
            if (a.minX() < b.maxX() && b.minX() < a.maxX() && a.minY() < b.maxY() && b.minY() < a.maxY()) {
                overlaps.push_back(describeView(*shown[i].view) + " over " + describeView(*shown[j].view));
            }
        }
    }
    return overlaps;
}

}  // namespace testing_support

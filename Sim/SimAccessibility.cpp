#include "Sim/SimAccessibility.h"

#include <utility>

#include "Sim/Desktop.h"
#include "Sim/SimWorkspace.h"

namespace sim {

class SimAccessibility::SimElement : public platform::Element {
public:
    explicit SimElement(ElementSpec spec) : spec_(std::move(spec)) {}

    std::optional<platform::AttributeValue> attribute(std::string_view name) const {
        auto found = spec_.attributes.find(name);
        if (found == spec_.attributes.end()) return std::nullopt;
        return found->second;
    }

private:
    ElementSpec spec_;
};

SimAccessibility::SimAccessibility(Desktop& desktop)
    : desktop_(desktop),
      systemWide_(std::make_shared<const SimElement>(ElementSpec{})),
      focusObservers_([&desktop](platform::Task task) { desktop.postToMain(std::move(task)); }) {}

SimAccessibility::~SimAccessibility() = default;

bool SimAccessibility::isProcessTrusted() {
    ++calls_;
    return isTrusted_;
}

platform::ElementRef SimAccessibility::systemWideElement() {
    ++calls_;
    return systemWide_;
}

std::optional<platform::AttributeValue> SimAccessibility::copyAttributeValue(const platform::ElementRef& element,
                                                                             std::string_view attribute) {
    ++calls_;
    desktop_.scheduler().sleepFor(answerDuration_);
    // Without trust the platform answers no attribute of any element.
    if (!isTrusted_ || !element) return std::nullopt;
    if (element == systemWide_ && attribute == platform::ax::focusedUIElement) {
        if (focusedOverride_) return focusedOverride_;
        auto frontmost = desktop_.workspace().frontmostApplication();
        if (!frontmost) return std::nullopt;
        auto focused = focused_.find(frontmost->processIdentifier);
        if (focused == focused_.end()) return std::nullopt;
        return platform::AttributeValue{focused->second};
    }
    // An element of another desktop (or of no simulated application) has no attributes here.
    const auto* simElement = dynamic_cast<const SimElement*>(element.get());
    if (simElement == nullptr) return std::nullopt;
    return simElement->attribute(attribute);
}

platform::ElementRef SimAccessibility::makeElement(ElementSpec spec) {
    return std::make_shared<const SimElement>(std::move(spec));
}

platform::ElementRef SimAccessibility::focusedElementOf(platform::ProcessId pid) const {
    auto focused = focused_.find(pid);
    return focused == focused_.end() ? nullptr : focused->second;
}

void SimAccessibility::setFocusedElement(platform::ProcessId pid, platform::ElementRef element) {
    const bool changes = focusedElementOf(pid) != element;
    if (element) {
        focused_[pid] = std::move(element);
    } else {
        focused_.erase(pid);
    }
    // The observer follows the frontmost application's focus only, and is not told of calls
    // made without trust: the platform delivers no accessibility notification then.
    auto frontmost = desktop_.workspace().frontmostApplication();
    if (changes && isTrusted_ && frontmost && frontmost->processIdentifier == pid) focusObservers_.tell();
}

platform::ObservationRef SimAccessibility::observeFocusedElement(std::function<void()> handler) {
    desktop_.requireMainQueue("AXObserverAddNotification kAXFocusedUIElementChangedNotification");
    return focusObservers_.add(std::move(handler));
}

}  // namespace sim

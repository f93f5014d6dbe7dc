// The simulated accessibility interface: process trust, each application's focused element and
// its attributes of any type. Counts every call, so a test can say that none was made.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Accessibility.h"
#include "Platform/Dispatch.h"
#include "Platform/ObserverList.h"
#include "Platform/Workspace.h"

namespace sim {

class Desktop;

// An element of some application: its attributes by name, each of any type. An attribute
// whose value is itself an element is held as an ElementRef made by makeElement.
struct ElementSpec {
    std::map<std::string, platform::AttributeValue, std::less<>> attributes;
};

class SimAccessibility : public platform::Accessibility {
public:
    explicit SimAccessibility(Desktop& desktop);
    ~SimAccessibility() override;

    bool isProcessTrusted() override;
    platform::ElementRef systemWideElement() override;
    std::optional<platform::AttributeValue> copyAttributeValue(const platform::ElementRef& element,
                                                               std::string_view attribute) override;
    platform::ObservationRef observeFocusedElement(std::function<void()> handler) override;

    // World.
    void setTrusted(bool trusted) { isTrusted_ = trusted; }
    // The trust as the world holds it, without counting a call.
    bool isTrusted() const { return isTrusted_; }
    // A new element (for focus, or as another element's attribute value).
    platform::ElementRef makeElement(ElementSpec spec);
    // The application's focused element; null for none. The system-wide element's
    // "AXFocusedUIElement" is the frontmost application's focused element. A new element of the
    // frontmost application tells the focus observers.
    void setFocusedElement(platform::ProcessId pid, platform::ElementRef element);
    // The application's focused element as set, without counting a call; null for none.
    platform::ElementRef focusedElementOf(platform::ProcessId pid) const;
    // How long each attribute answer takes (an application slow to answer): the asking queue
    // is blocked meanwhile, the others go on. The answer is the one at the end of the wait.
    void setAnswerDuration(platform::Duration duration) { answerDuration_ = duration; }
    // The system-wide focused element answers with this value instead of the frontmost
    // application's focus: one that is not an element, or another application's element.
    void setFocusedValueOverride(std::optional<platform::AttributeValue> value) { focusedOverride_ = std::move(value); }

    // Every call of the contract made so far (trust queries, system-wide element, copies).
    std::size_t callCount() const { return calls_; }
    // The agent's process ended: its observers go with it.
    void endAgentProcess() { focusObservers_.clear(); }

    class SimElement;

private:
    Desktop& desktop_;
    bool isTrusted_ = false;
    std::map<platform::ProcessId, platform::ElementRef> focused_;
    std::optional<platform::AttributeValue> focusedOverride_;
    platform::ElementRef systemWide_;
    std::size_t calls_ = 0;
    platform::Duration answerDuration_{0};
    platform::ObserverList<> focusObservers_;
};

}  // namespace sim

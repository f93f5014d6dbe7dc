#include "VanekeyAgent/QXSelectionCheck.h"

#include <cstdint>
#include <memory>
#include <string>

#include "Platform/InputSources.h"
#include "Platform/ProcessLocal.h"
#include "Platform/System.h"
#include "Platform/Value.h"
#include "VanekeyAgent/QXKeyboardEventListener.h"

namespace {
constexpr std::string_view kInputSourceIDProperty = "TISPropertyInputSourceID";

// Per process: a relaunched agent has no retry of the one before to honour.
struct CheckState {
    // Counts selections, so that a retry can tell whether another came after its own.
    std::uint64_t selections = 0;
    // The retry's own selection is read back by the retry.
    bool isRetrying = false;
};
CheckState& checkState() {
    static auto* const state = new platform::ProcessLocal<CheckState>();
    return state->get([] { return std::make_unique<CheckState>(); });
}

void retry(const std::string& inputSourceID, std::uint64_t selection) {
    CheckState& state = checkState();
    if (state.selections != selection) return;
    state.isRetrying = true;
    QXKeyboardEventListener::selectInputSource(inputSourceID);
    state.isRetrying = false;
    if (!QXSelectionCheck::isCurrent(inputSourceID)) {
        platform::system().writeSystemLogLine("input source did not take effect: " + inputSourceID);
    }
}
}  // namespace

bool QXSelectionCheck::isCurrent(std::string_view inputSourceID) {
    auto& sources = platform::inputSources();
    const platform::InputSourceRef source = sources.currentKeyboardInputSource();
    const std::optional<platform::Value> property =
        source ? sources.property(source, kInputSourceIDProperty) : std::nullopt;
    const std::optional<std::string_view> text = property ? property->asString() : std::nullopt;
    return text && *text == inputSourceID;
}

void QXSelectionCheck::didSelect(std::string_view inputSourceID) {
    CheckState& state = checkState();
    if (state.isRetrying) return;
    const std::uint64_t selection = ++state.selections;
    if (isCurrent(inputSourceID)) return;
    platform::mainQueue()->asyncAfter(platform::now() + retryDelay, [identifier = std::string(inputSourceID),
                                                                     selection] { retry(identifier, selection); });
}

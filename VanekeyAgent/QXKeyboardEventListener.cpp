#include "VanekeyAgent/QXKeyboardEventListener.h"

#include "Platform/InputSources.h"
#include "Platform/System.h"
#include "Platform/Value.h"

namespace {
// kTISPropertyInputSourceID: the filter's one key and the property that names a source.
constexpr std::string_view kInputSourceIDProperty = "TISPropertyInputSourceID";
}  // namespace

QXKeyboardEventListener& QXKeyboardEventListener::shared() {
    // Never released: the tap it owns lives as long as the process.
    static QXKeyboardEventListener* const listener = new QXKeyboardEventListener();
    return *listener;
}

std::optional<std::string> QXKeyboardEventListener::currentInputSourceID() {
    auto& sources = platform::inputSources();
    platform::InputSourceRef source = sources.currentKeyboardInputSource();
    if (!source) return std::nullopt;
    std::optional<platform::Value> identifier = sources.property(source, kInputSourceIDProperty);
    if (!identifier) return std::nullopt;
    std::optional<std::string_view> text = identifier->asString();
    if (!text) return std::nullopt;
    return std::string(*text);
}

void QXKeyboardEventListener::selectInputSource(std::string_view inputSourceID) {
    auto& sources = platform::inputSources();
    const platform::Dictionary filter{{std::string(kInputSourceIDProperty), platform::Value(inputSourceID)}};
    std::optional<platform::InputSourceList> list = sources.inputSourceList(filter, false);
    if (!list) {
        platform::system().writeStandardOutputLine("无法获取输入法列表");
        return;
    }
    // The status is not looked at: a refused selection leaves nothing to undo.
    if (!list->empty()) (void)sources.selectInputSource(list->front());
}

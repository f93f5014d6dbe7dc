// The one keyboard listener: the event tap and the Force English Symbols state, and reading and
// selecting input sources. Main queue.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Events.h"
#include "Platform/RunLoop.h"

class QXKeyboardEventListener {
public:
    static QXKeyboardEventListener& shared();

    bool isForceEnglishSymbolsActive = false;
    std::optional<std::string> preInputBeforeForceEnglishSymbols;
    platform::RunLoopSourceRef runloopSource;
    platform::EventTapRef tap;

    // The identifier of the current keyboard input source, or absent.
    static std::optional<std::string> currentInputSourceID();
    // Selects the first enabled input source with this identifier; without a list from the
    // platform, says so on standard output.
    static void selectInputSource(std::string_view inputSourceID);

private:
    QXKeyboardEventListener() = default;
};

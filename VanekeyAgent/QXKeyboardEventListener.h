// The one keyboard listener: the event tap, Force English Symbols (punctuation typed with the
// ABC layout in the applications that ask for it), the browsers' address-bar shortcut, and
// reading and selecting input sources. Main queue: the tap's source is on the main run loop, so
// its callback, the restores it queues and the trust monitor's take-down all touch the state
// there.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Dispatch.h"
#include "Platform/Events.h"
#include "Platform/RunLoop.h"

class QXKeyboardEventListener {
public:
    // kVK_ANSI_Grave, Comma, Slash, Period, LeftBracket, Quote, RightBracket, Backslash,
    // Semicolon: punctuation with or without any modifier.
    static constexpr std::array<std::uint16_t, 9> punctuationKeyCodes = {50, 43, 44, 47, 33, 39, 30, 42, 41};
    // kVK_ANSI_1, 4, 6, 9, 0, Minus: ! $ ^ ( ) _ with Shift.
    static constexpr std::array<std::uint16_t, 6> shiftedPunctuationKeyCodes = {18, 21, 22, 25, 29, 27};
    static constexpr std::uint16_t addressBarKeyCode = 37;  // kVK_ANSI_L
    // The time the ABC layout needs to take effect before the key travels on.
    static constexpr std::chrono::microseconds switchSettleTime{10000};
    static constexpr platform::Duration restoreDelay = std::chrono::milliseconds(10);

    static QXKeyboardEventListener& shared();

    QXKeyboardEventListener() = default;
    QXKeyboardEventListener(const QXKeyboardEventListener&) = delete;
    QXKeyboardEventListener& operator=(const QXKeyboardEventListener&) = delete;

    // Creates the key-down/key-up tap on the calling thread's run loop, unless a source is
    // installed already; true when a source is installed afterwards.
    bool startEventTap();
    // Takes the tap down, in the owner's order; the next start creates a new one.
    void stopEventTap();
    // The tap and its run-loop source (present while the tap is installed).
    const platform::EventTapOwner& eventTap() const { return eventTap_; }
    // The tap's callback: every event leaves unchanged.
    static platform::TapEventRef eventTapCallback(platform::TapProxy proxy, std::uint32_t type,
                                                  const platform::TapEventRef& event, void* userInfo);
    void handleKeyDown(const platform::TapEventRef& event);
    void handleKeyUp(const platform::TapEventRef& event);
    // The platform disabled the tap for a slow callback: while a key is forced to ABC, selects
    // the remembered source now, as the key-up that would have may never reach the tap.
    void restoreAfterTapTimeout();
    // At the end of the process: while a key is forced to ABC, or its restore is still
    // queued, selects the remembered input source now, as the queued restore would never run.
    void restoreInputSourceBeforeTermination();

    // The identifier of the current keyboard input source, or absent.
    static std::optional<std::string> currentInputSourceID();
    // Selects the first enabled input source with this identifier and has the selection read
    // back (QXSelectionCheck); without a list from the platform, says so on standard output.
    static void selectInputSource(std::string_view inputSourceID);
    // The platform's plain US layout ("ABC"), which forced keys and the address bar select.
    static const std::string& abcLayoutID();

    // The presses the tap holds back while the frontmost application has Force English Symbols
    // on (the punctuation keys in every modifier state, the shifted ones with Shift), and while
    // a browser is frontmost with the address-bar setting on (Command-L alone).
    static constexpr std::array<platform::HeldKey, 15> forceEnglishHeldKeys = {{
        {50},
        {43},
        {44},
        {47},
        {33},
        {39},
        {30},
        {42},
        {41},
        {18, platform::kShiftFlag},
        {21, platform::kShiftFlag},
        {22, platform::kShiftFlag},
        {25, platform::kShiftFlag},
        {29, platform::kShiftFlag},
        {27, platform::kShiftFlag},
    }};
    static constexpr platform::HeldKey addressBarHeldKey{
        addressBarKeyCode, platform::kCommandFlag,
        platform::kControlFlag | platform::kOptionFlag | platform::kShiftFlag};
    // Tells the tap which presses it holds back: only those something can be done with now,
    // for the frontmost application and the settings as they are. Main queue.
    void updateHeldKeys();

    // Whether a key press counts as punctuation for Force English Symbols.
    static bool isPunctuationKey(const platform::KeyView& key);
    // Whether a key press is the browsers' address-bar shortcut.
    static bool isAddressBarShortcut(const platform::KeyView& key);

    bool isForceEnglishSymbolsActive() const { return isForceEnglishSymbolsActive_; }
    const std::optional<std::string>& preInputBeforeForceEnglishSymbols() const {
        return preInputBeforeForceEnglishSymbols_;
    }

private:
    // While the tap is armed: the held keys follow the frontmost application and the settings.
    void followWhatCanBeForced();

    // The source ABC stands in for, before a key is forced: the queued restore's while there is
    // one, else the current source.
    void rememberSourceBeforeForcing();
    // A key forced while the last forced key's restore is queued: the restore is cancelled, and
    // this key's release restores instead.
    void takeOverQueuedRestore();

    bool isForceEnglishSymbolsActive_ = false;
    std::optional<std::string> preInputBeforeForceEnglishSymbols_;
    // The source a key-up's restore will select, until that restore has run.
    std::optional<std::string> pendingRestore_;
    // Counts the restores queued; a queued one runs only while it is the last.
    std::uint64_t restoresQueued_ = 0;
    platform::EventTapOwner eventTap_;
    platform::ObservationRef frontmostObservation_;
    // What the tap was last told to hold; absent before it was told.
    std::optional<std::vector<platform::HeldKey>> heldKeys_;
};

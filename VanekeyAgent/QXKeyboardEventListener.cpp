#include "VanekeyAgent/QXKeyboardEventListener.h"

#include <algorithm>
#include <memory>

#include "Platform/InputSources.h"
#include "Platform/ProcessLocal.h"
#include "Platform/System.h"
#include "Platform/Value.h"
#include "Platform/Workspace.h"
#include "VanekeyAgent/QXSelectionCheck.h"
#include "VanekeyAgent/QXSharedSettings.h"

namespace {
// kTISPropertyInputSourceID: the filter's one key and the property that names a source.
constexpr std::string_view kInputSourceIDProperty = "TISPropertyInputSourceID";

// kCGHIDEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault, and the mask of
// kCGEventKeyDown (10) and kCGEventKeyUp (11).
constexpr std::uint32_t kHIDEventTap = 0;
constexpr std::uint32_t kHeadInsertEventTap = 0;
constexpr std::uint32_t kEventTapOptionDefault = 0;
constexpr std::uint64_t kKeyEventsMask = 3072;
constexpr std::uint32_t kKeyDown = 10;
constexpr std::uint32_t kKeyUp = 11;
constexpr std::uint32_t kTapDisabledByTimeout = 0xFFFFFFFE;

// NSEventModifierFlags.
constexpr std::uint64_t kShiftFlag = 0x20000;
constexpr std::uint64_t kControlFlag = 0x40000;
constexpr std::uint64_t kOptionFlag = 0x80000;
constexpr std::uint64_t kCommandFlag = 0x100000;

// The current source's identifier into `identifier`, absent when there is none: every key reads
// it, and assigning into the text already held needs no allocation.
void readCurrentInputSourceID(std::optional<std::string>& identifier) {
    auto& sources = platform::inputSources();
    const platform::InputSourceRef source = sources.currentKeyboardInputSource();
    const std::optional<platform::Value> property =
        source ? sources.property(source, kInputSourceIDProperty) : std::nullopt;
    const std::optional<std::string_view> text = property ? property->asString() : std::nullopt;
    if (!text) {
        identifier.reset();
    } else if (identifier) {
        identifier->assign(*text);
    } else {
        identifier.emplace(*text);
    }
}

template <class Table, class Value>
bool contains(const Table& table, const Value& value) {
    return std::find(table.begin(), table.end(), value) != table.end();
}
}  // namespace

QXKeyboardEventListener& QXKeyboardEventListener::shared() {
    // Kept until the process ends: the tap it owns lives as long as the process.
    static auto* const listener = new platform::ProcessLocal<QXKeyboardEventListener>();
    return listener->get([] { return std::make_unique<QXKeyboardEventListener>(); });
}

bool QXKeyboardEventListener::startEventTap() {
    if (eventTap_.isOnRunLoop()) return true;
    if (!eventTap_.create(kHIDEventTap, kHeadInsertEventTap, kEventTapOptionDefault, kKeyEventsMask,
                          &QXKeyboardEventListener::eventTapCallback, this)) {
        return false;
    }
    // A tap without source stays owned; the next start replaces it.
    if (!eventTap_.addToRunLoop(platform::runLoops().currentRunLoop(), platform::RunLoopMode::defaultMode)) {
        return false;
    }
    followWhatCanBeForced();
    return true;
}

void QXKeyboardEventListener::stopEventTap() {
    frontmostObservation_.reset();
    heldKeys_.reset();
    eventTap_.reset();
}

platform::TapEventRef QXKeyboardEventListener::eventTapCallback(platform::TapProxy, std::uint32_t type,
                                                                const platform::TapEventRef& event, void* userInfo) {
    // The listener that made the tap, handed back by the platform as the tap's user information.
    auto& listener = *static_cast<QXKeyboardEventListener*>(userInfo);
    switch (type) {
        case kKeyDown:
            listener.handleKeyDown(event);
            break;
        case kKeyUp:
            listener.handleKeyUp(event);
            break;
        case kTapDisabledByTimeout:
            // The platform disables a tap whose callback was slow; without this the tap would
            // stay off for the life of the process, as nothing else ever re-arms it. A tap the
            // user's input disabled is left alone.
            listener.eventTap_.setEnabled(true);
            listener.restoreAfterTapTimeout();
            break;
        default:
            break;
    }
    return event;
}

bool QXKeyboardEventListener::isPunctuationKey(const platform::KeyView& key) {
    if (contains(punctuationKeyCodes, key.keyCode)) return true;
    return (key.modifierFlags & kShiftFlag) != 0 && contains(shiftedPunctuationKeyCodes, key.keyCode);
}

bool QXKeyboardEventListener::isAddressBarShortcut(const platform::KeyView& key) {
    // Command-L moves to the address bar in both browsers; Caps Lock, Fn and the numeric-pad
    // flag change nothing about it, any other modifier makes it another shortcut.
    return key.keyCode == addressBarKeyCode && (key.modifierFlags & kCommandFlag) != 0 &&
           (key.modifierFlags & (kControlFlag | kOptionFlag | kShiftFlag)) == 0;
}

void QXKeyboardEventListener::handleKeyDown(const platform::TapEventRef& event) {
    std::optional<platform::KeyView> key = platform::events().keyView(event);
    if (!key) {
        platform::system().writeStandardOutputLine("Failed to convert CGEvent to NSEvent.");
        return;
    }
    if (!QXSharedSettings::isCompanionRunning()) return;
    // Until the settings are in, a key goes on untouched rather than wait for them.
    if (!QXSharedSettings::isLoaded()) return;

    // The shortcut test comes first only because it costs nothing; the outcome is the same.
    // The suite is opened only by the keys that read it: most keys are letters.
    platform::UserDefaultsRef settings;
    if (isAddressBarShortcut(*key) && (settings = QXSharedSettings::open()) &&
        QXSharedSettings::isBrowserAddressShortcutEnabled(*settings)) {
        platform::ApplicationRef front = platform::workspace().frontmostApplication();
        // The platform names its browsers (on macOS the two of the rules).
        if (front && front->bundleIdentifier && platform::workspace().isWebBrowser(*front->bundleIdentifier)) {
            // The user asks for ABC: a forcing under way ends here, and the held key's release
            // brings nothing back into the address bar.
            isForceEnglishSymbolsActive_ = false;
            selectInputSource(abcLayoutID());
        }
    }
    if (key->isARepeat) return;

    // While a forcing lasts, ABC is current only because of it: a key pressed before the
    // forced key is released keeps the source to come back to, or fast typing would end in ABC.
    // So while the last forced key's restore is still queued: that restore knows the source.
    if (!isForceEnglishSymbolsActive_) rememberSourceBeforeForcing();
    if (preInputBeforeForceEnglishSymbols_ == abcLayoutID()) return;

    if (!isPunctuationKey(*key)) {
        platform::system().writeSystemLogLine("未启用 Force English Symbols 配置，跳过输入法切换");
        return;
    }
    if (!settings) settings = QXSharedSettings::open();
    if (!settings) return;
    platform::ApplicationRef front = platform::workspace().frontmostApplication();
    if (!front) return;
    // An application without bundle identifier has its settings under the empty text.
    const std::string noIdentifier;
    const std::string& lookupKey = front->bundleIdentifier ? *front->bundleIdentifier : noIdentifier;
    if (!QXSharedSettings::isForceEnglishSymbolsEnabled(*settings, lookupKey)) return;
    takeOverQueuedRestore();
    isForceEnglishSymbolsActive_ = true;
    selectInputSource(abcLayoutID());
    platform::system().sleepFor(switchSettleTime);
}

void QXKeyboardEventListener::handleKeyUp(const platform::TapEventRef&) {
    if (!isForceEnglishSymbolsActive_) return;
    // The first key-up ends the forcing, so overlapping keys restore once.
    isForceEnglishSymbolsActive_ = false;
    if (!preInputBeforeForceEnglishSymbols_) return;
    std::string identifier = *preInputBeforeForceEnglishSymbols_;
    platform::system().writeSystemLogLine("恢复到之前的输入法: " + identifier);
    pendingRestore_ = identifier;
    const std::uint64_t restore = ++restoresQueued_;
    platform::mainQueue()->asyncAfter(platform::now() + restoreDelay, [identifier, restore] {
        auto& listener = shared();
        // A forced key pressed since has taken this restore over: its own release restores.
        if (listener.restoresQueued_ != restore || !listener.pendingRestore_) return;
        listener.pendingRestore_.reset();
        selectInputSource(identifier);
    });
}

void QXKeyboardEventListener::rememberSourceBeforeForcing() {
    // ABC is current only until the queued restore runs: the source to come back to is its.
    if (pendingRestore_) {
        preInputBeforeForceEnglishSymbols_ = pendingRestore_;
        return;
    }
    readCurrentInputSourceID(preInputBeforeForceEnglishSymbols_);
}

void QXKeyboardEventListener::takeOverQueuedRestore() {
    // The restore would otherwise run between this key's decision and its delivery (a loaded
    // machine runs it late) and the key would reach the field with the source before.
    if (!pendingRestore_) return;
    pendingRestore_.reset();
    ++restoresQueued_;
}

void QXKeyboardEventListener::restoreAfterTapTimeout() {
    // The forced key's key-up may have passed while the tap was off, and nothing else would
    // bring the source back: the user would be left in ABC until the next forced key.
    if (!isForceEnglishSymbolsActive_) return;
    isForceEnglishSymbolsActive_ = false;
    if (!preInputBeforeForceEnglishSymbols_) return;
    platform::system().writeSystemLogLine("恢复到之前的输入法: " + *preInputBeforeForceEnglishSymbols_);
    selectInputSource(*preInputBeforeForceEnglishSymbols_);
}

void QXKeyboardEventListener::restoreInputSourceBeforeTermination() {
    // A key still held is the latest forcing; after a key-up, its restore may not have run yet.
    std::optional<std::string> remembered =
        isForceEnglishSymbolsActive_ ? preInputBeforeForceEnglishSymbols_ : pendingRestore_;
    isForceEnglishSymbolsActive_ = false;
    pendingRestore_.reset();
    if (!remembered) return;
    platform::system().writeSystemLogLine("恢复到之前的输入法: " + *remembered);
    selectInputSource(*remembered);
}

const std::string& QXKeyboardEventListener::abcLayoutID() { return platform::inputSources().plainLayoutID(); }

std::optional<std::string> QXKeyboardEventListener::currentInputSourceID() {
    std::optional<std::string> identifier;
    readCurrentInputSourceID(identifier);
    return identifier;
}

void QXKeyboardEventListener::selectInputSource(std::string_view inputSourceID) {
    auto& sources = platform::inputSources();
    auto filterFor = [](std::string_view identifier) {
        return platform::Dictionary{{std::string(kInputSourceIDProperty), platform::Value(identifier)}};
    };
    // The forced key selects ABC while the key waits: its filter is made once per backend
    // and thread (the plain layout's identifier is fixed for a backend's life).
    thread_local std::string abcFilterID;
    thread_local platform::Dictionary abcFilter;
    const std::string& abcID = abcLayoutID();
    const bool isABC = inputSourceID == abcID;
    if (isABC && abcFilterID != abcID) {
        abcFilter = filterFor(abcID);
        abcFilterID = abcID;
    }
    const platform::Dictionary otherFilter = isABC ? platform::Dictionary() : filterFor(inputSourceID);
    const platform::Dictionary& filter = isABC ? abcFilter : otherFilter;
    std::optional<platform::InputSourceList> list = sources.inputSourceList(filter, false);
    if (!list) {
        platform::system().writeStandardOutputLine("无法获取输入法列表");
        return;
    }
    if (list->empty()) return;
    // The status is not looked at: what counts is whether the source is current afterwards.
    (void)sources.selectInputSource(list->front());
    QXSelectionCheck::didSelect(inputSourceID);
}

void QXKeyboardEventListener::followWhatCanBeForced() {
    heldKeys_.reset();
    frontmostObservation_ = platform::workspace().observeFrontmostApplication(
        [](const platform::ApplicationRef&) { shared().updateHeldKeys(); });
    // A new value of either setting is derived off the main queue: that is where the agent hears
    // of it, and the held keys follow on the main queue. Nothing is kept of the value.
    if (const platform::UserDefaultsRef settings = QXSharedSettings::open()) {
        for (std::string_view key :
             {QXSharedSettings::vaneKeyKey, QXSharedSettings::enableForceEnglishBrowserAddressKey}) {
            settings->setDerivation(key, [](const platform::Value*) -> std::shared_ptr<const void> {
                platform::mainQueue()->async([] { shared().updateHeldKeys(); });
                return nullptr;
            });
        }
    }
    updateHeldKeys();
}

void QXKeyboardEventListener::updateHeldKeys() {
    if (!eventTap_.isOnRunLoop()) return;
    // Until the settings are in, nothing can be forced (their load calls again).
    std::vector<platform::HeldKey> keys;
    const platform::UserDefaultsRef settings =
        QXSharedSettings::isLoaded() ? QXSharedSettings::open() : platform::UserDefaultsRef();
    const platform::ApplicationRef front = platform::workspace().frontmostApplication();
    if (settings && front) {
        const std::string noIdentifier;
        const std::string& lookupKey = front->bundleIdentifier ? *front->bundleIdentifier : noIdentifier;
        if (QXSharedSettings::isForceEnglishSymbolsEnabled(*settings, lookupKey)) {
            keys.assign(forceEnglishHeldKeys.begin(), forceEnglishHeldKeys.end());
        }
        if (front->bundleIdentifier && platform::workspace().isWebBrowser(*front->bundleIdentifier) &&
            QXSharedSettings::isBrowserAddressShortcutEnabled(*settings)) {
            keys.push_back(addressBarHeldKey);
        }
    }
    if (heldKeys_ == keys) return;
    platform::events().setHeldKeys(eventTap_.tap(), keys);
    heldKeys_ = std::move(keys);
}

// The keyboard tap: Force English Symbols types punctuation with ABC in the applications that
// ask for it and brings the earlier input source back, the browsers' address-bar shortcut
// selects ABC, and the accessibility-trust monitor arms the tap once the agent is trusted.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Sim/Effects.h"
#include "Sim/KeyboardLayout.h"
#include "Sim/SimAccessibility.h"
#include "Sim/SimAppleScripts.h"
#include "Sim/SimDispatch.h"
#include "Sim/SimEvents.h"
#include "Sim/SimInputSources.h"
#include "Sim/SimNotifications.h"
#include "Sim/SimRunLoops.h"
#include "Sim/SimUserDefaults.h"
#include "Sim/SimWorkspace.h"
#include "Store/PreferencesFile.h"
#include "VanekeyAgent/QXKeyboardEventListener.h"
#include "VanekeyAgent/QXPermissionManager.h"
#include "VanekeyAgent/QXPermissionViewController.h"
#include "VanekeyAgent/QXPermissionWindowController.h"
#include "VanekeyAgent/QXSharedSettings.h"
#include "support/AgentHarness.h"

namespace {

using platform::Dictionary;
using platform::seconds;
using platform::Value;
using sim::EffectKind;
using sim::KeyStroke;
using testing_support::AgentHarness;

constexpr const char* kABC = "com.apple.keylayout.ABC";
constexpr const char* kPinyin = "com.apple.inputmethod.SCIM.ITABC";
constexpr const char* kTextEdit = "com.apple.TextEdit";
// Log lines are matched by their full text. This one says that the earlier input method was
// restored, the next that the switch was skipped because the feature is not enabled.
constexpr const char* kRestoreLine = "恢复到之前的输入法: com.apple.inputmethod.SCIM.ITABC";
constexpr const char* kSkipLine = "未启用 Force English Symbols 配置，跳过输入法切换";
// Has to agree with the time the listener holds a forced key back; the test of the settle time
// compares the two exactly.
constexpr platform::Duration kSettle = std::chrono::milliseconds(10);

// The layout adds the Shift a character needs, so keyFor("!") is already Shift-1; the modifiers
// argument is for further keys such as Command. An unknown character is reported without stopping,
// because a fatal assertion cannot be used in a function that returns a value.
KeyStroke keyFor(const std::string& character, std::uint64_t modifiers = 0) {
    auto stroke = sim::strokeForCharacter(character, modifiers);
    EXPECT_TRUE(stroke) << character;
    return stroke.value_or(KeyStroke{});
}

// The companion runs, TextEdit is frontmost with Force English Symbols on, Pinyin is current,
// and the agent is trusted, so its tap is armed at launch.
struct KeyboardWorld {
    AgentHarness h;
    store::PreferencesFile companionFile{store::suiteFilePath(h.desktop.home(), QXSharedSettings::suiteName)};
    platform::ProcessId textEdit = 0;

    explicit KeyboardWorld(bool trusted = true, platform::Duration settingsReadTime = {}) {
        auto& sources = h.desktop.inputSources();
        sources.install({kABC, "ABC"});
        sources.install({kPinyin, "Pinyin - Simplified"});
        EXPECT_TRUE(sources.makeCurrent(kPinyin));
        h.desktop.accessibility().setTrusted(trusted);
        h.launchCompanion();
        textEdit = h.desktop.workspace().launch(sim::AppSpec{kTextEdit, "TextEdit", {}, true});
        forceEnglish(kTextEdit, Value(true));
        h.desktop.userDefaults().setBackgroundReadTime(settingsReadTime);
        h.launchAgent();
    }

    sim::SimEvents& events() { return h.desktop.events(); }
    const sim::Effects& effects() { return h.desktop.effects(); }
    std::optional<std::string> current() { return h.desktop.inputSources().currentIdentifier(); }

    void write(const std::string& key, std::optional<Value> value) {
        EXPECT_EQ(companionFile.merge(store::KeyChanges{{key, std::move(value)}}), store::WriteResult::written) << key;
    }
    void forceEnglish(const std::string& bundleIdentifier, Value flag) {
        write("vaneKey", Value(Dictionary{{bundleIdentifier, Value(Dictionary{{"ForceEnglishSymbols", flag}})}}));
    }

    // A key goes down and the time a forced key waits for the switch to settle passes.
    void down(const KeyStroke& stroke) {
        events().keyDown(stroke);
        h.desktop.runFor(kSettle);
    }
    void up(const KeyStroke& stroke) {
        events().keyUp(stroke);
        // Runs what is due but does not move the clock. The restore comes 10 ms after the key-up,
        // so after this call it is still queued, which the tests of overlapping keys and of ending
        // the agent rely on.
        h.desktop.runDue();
    }
    // A press held for 50 ms, then the time the restore takes.
    void press(const KeyStroke& stroke) {
        down(stroke);
        h.desktop.runFor(seconds(0.05));
        up(stroke);
        h.desktop.runFor(seconds(0.05));
    }
    // The input source the last key arrived with.
    std::optional<std::string> lastTypedWith() {
        // Without a typed key the test fails here and gets nullopt, rather than calling back() on
        // an empty list.
        EXPECT_FALSE(events().typedKeys().empty());
        return events().typedKeys().empty() ? std::nullopt : events().typedKeys().back().inputSource;
    }
};

TEST(ForceEnglishSymbols, PunctuationIsTypedWithABCAndTheInputMethodComesBackAfterTheKeyUp) {
    struct Case {
        const char* name;
        KeyStroke stroke;
        bool forced;
    };
    const std::vector<Case> cases{
        {"Shift-1 (!)", keyFor("!"), true},
        {"1 without Shift", keyFor("1"), false},
        {"Shift-comma (<)", keyFor("<"), true},
        {"Command-comma", keyFor(",", platform::kCommandFlag), true},
        {"grave", keyFor("`"), true},
        {"semicolon with Option", keyFor(";", platform::kOptionFlag), true},
        {"Shift-minus (_)", keyFor("_"), true},
        {"minus without Shift", keyFor("-"), false},
        {"Shift-2 (@): not in the tables", keyFor("@"), false},
        {"a letter", keyFor("a"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeyboardWorld w;
        w.down(c.stroke);
        platform::Time downAt = w.h.desktop.now();
        EXPECT_EQ(w.lastTypedWith(), c.forced ? kABC : kPinyin);
        if (c.forced) {
            // ABC was selected before the key travelled on, and the key waited the settle time.
            EXPECT_EQ(w.events().typedKeys().back().time, downAt);
            EXPECT_EQ(w.effects().count(EffectKind::systemLog, kSkipLine), 0u);
        } else {
            EXPECT_EQ(w.effects().count(EffectKind::systemLog, kSkipLine), 1u);
        }
        w.h.desktop.runFor(seconds(0.05));
        w.up(c.stroke);
        platform::Time upAt = w.h.desktop.now();
        w.h.desktop.runFor(seconds(0.05));
        EXPECT_EQ(w.current(), kPinyin);
        EXPECT_EQ(w.effects().count(EffectKind::systemLog, kRestoreLine), c.forced ? 1u : 0u);
        auto selections = w.effects().ofKind(EffectKind::inputSourceSelected);
        ASSERT_EQ(selections.size(), c.forced ? 2u : 0u);
        if (c.forced) {
            EXPECT_EQ(selections[0].subject, kABC);
            EXPECT_EQ(selections[1].subject, kPinyin);
            EXPECT_EQ(selections[1].time, upAt + seconds(0.01));
        }
    }
}

// At launch the tap is armed without waiting for the settings, which are read beside it: a key
// that comes before they are in goes on untouched (nothing selected, nothing logged), and the
// keys after work as ever.
TEST(ForceEnglishSymbols, KeysBeforeTheSettingsAreReadAtLaunchPassUntouched) {
    KeyboardWorld w(true, seconds(2));
    w.h.desktop.runFor(seconds(0.1));
    EXPECT_TRUE(QXKeyboardEventListener::shared().eventTap().isOnRunLoop());
    w.press(keyFor(","));
    EXPECT_EQ(w.lastTypedWith(), kPinyin);
    EXPECT_TRUE(w.effects().ofKind(EffectKind::inputSourceSelected).empty());
    EXPECT_EQ(w.effects().count(EffectKind::systemLog), 0u);

    w.h.desktop.runFor(seconds(2));
    w.press(keyFor(","));
    EXPECT_EQ(w.lastTypedWith(), kABC);
    EXPECT_EQ(w.current(), kPinyin);
}

TEST(ForceEnglishSymbols, TheKeyWaitsForTheSettleTimeAfterABCIsSelected) {
    KeyboardWorld w;
    platform::Time pressedAt = w.h.desktop.now();
    // Sent directly, since down() would let the settle time pass and hide the wait being tested.
    w.events().keyDown(keyFor(","));
    w.h.desktop.runDue();
    auto selections = w.effects().ofKind(EffectKind::inputSourceSelected);
    ASSERT_EQ(selections.size(), 1u);
    // The selection happens in the instant of the press, and the 10 ms lie between it and the
    // key's arrival in the application.
    EXPECT_EQ(selections[0].time, pressedAt);
    EXPECT_TRUE(w.events().typedKeys().empty()) << "the key waits in the tap's callback";
    w.h.desktop.runFor(kSettle);
    ASSERT_EQ(w.events().typedKeys().size(), 1u);
    EXPECT_EQ(w.events().typedKeys().back().time, pressedAt + kSettle);
}

// The constructor has turned the setting on, and each row overwrites it. Just a Boolean true
// counts: the number 1 and the text "true" leave the feature off, as does a wrong type at either
// dictionary level.
TEST(ForceEnglishSymbols, NothingHappensWhereTheApplicationDoesNotAskForIt) {
    struct Case {
        const char* name;
        std::optional<Value> vaneKey;
    };
    const std::vector<Case> cases{
        {"no vaneKey", std::nullopt},
        {"vaneKey not a dictionary", Value(std::string("TextEdit"))},
        {"no entry for the app",
         Value(Dictionary{{"com.apple.Notes", Value(Dictionary{{"ForceEnglishSymbols", Value(true)}})}})},
        {"entry not a dictionary", Value(Dictionary{{kTextEdit, Value(true)}})},
        {"flag false", Value(Dictionary{{kTextEdit, Value(Dictionary{{"ForceEnglishSymbols", Value(false)}})}})},
        {"flag missing", Value(Dictionary{{kTextEdit, Value(Dictionary{})}})},
        {"flag a number",
         Value(Dictionary{{kTextEdit, Value(Dictionary{{"ForceEnglishSymbols", Value(std::int64_t{1})}})}})},
        {"flag a string",
         Value(Dictionary{{kTextEdit, Value(Dictionary{{"ForceEnglishSymbols", Value(std::string("true"))}})}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeyboardWorld w;
        w.write("vaneKey", c.vaneKey);
        w.press(keyFor(","));
        EXPECT_EQ(w.lastTypedWith(), kPinyin);
        EXPECT_EQ(w.effects().count(EffectKind::inputSourceSelected), 0u);
        // Here the comma is silent. The skip line belongs to keys outside the forced set, not to a
        // forced key whose application has the setting off.
        EXPECT_EQ(w.effects().count(EffectKind::systemLog), 0u);
    }
}

TEST(ForceEnglishSymbols, ABCAlreadyCurrentChangesNothingAndLogsNothing) {
    KeyboardWorld w;
    // With Pinyin current the letter would log the skip line, so the silence below shows that both
    // kinds of key are left alone once ABC is current.
    ASSERT_TRUE(w.h.desktop.inputSources().makeCurrent(kABC));
    w.press(keyFor(","));
    w.press(keyFor("a"));
    EXPECT_EQ(w.effects().count(EffectKind::inputSourceSelected), 0u);
    EXPECT_EQ(w.effects().count(EffectKind::systemLog), 0u);
}

TEST(ForceEnglishSymbols, AHeldKeyActsOnceAndRestoresOnce) {
    KeyboardWorld w;
    KeyStroke comma = keyFor(",");
    w.down(comma);
    KeyStroke repeat = comma;
    repeat.isARepeat = true;
    // Repeats pass through the tap like the first key-down: 1 + 5 = 6 typed keys. They must
    // neither select again nor remember ABC as the source to come back to, or the final restore
    // would go to ABC.
    for (int i = 0; i < 5; ++i) w.down(repeat);
    // A held key comes up once however many repeats it sent, so a single restore is due.
    w.up(comma);
    w.h.desktop.runFor(seconds(0.05));
    EXPECT_EQ(w.events().typedKeys().size(), 6u);
    for (const auto& typed : w.events().typedKeys()) EXPECT_EQ(typed.inputSource, kABC);
    EXPECT_EQ(w.effects().count(EffectKind::inputSourceSelected, kABC), 1u);
    EXPECT_EQ(w.effects().count(EffectKind::inputSourceSelected, kPinyin), 1u);
    EXPECT_EQ(w.current(), kPinyin);
}

// Fast typing presses the next key before the forced one comes up: the input method must come
// back all the same, once.
TEST(ForceEnglishSymbols, OverlappingKeysStillBringTheInputMethodBack) {
    struct Case {
        const char* name;
        const char* second;
        const char* secondTypedWith;
    };
    for (const auto& c : {Case{"comma then a letter", "a", kABC}, Case{"comma then period", ".", kABC}}) {
        SCOPED_TRACE(c.name);
        KeyboardWorld w;
        KeyStroke first = keyFor(",");
        KeyStroke second = keyFor(c.second);
        // Both keys are down before either comes up. The second arrives while ABC is still
        // current, so even the letter is typed with ABC.
        w.down(first);
        w.down(second);
        EXPECT_EQ(w.events().typedKeys().at(0).inputSource, kABC);
        EXPECT_EQ(w.events().typedKeys().at(1).inputSource, c.secondTypedWith);
        // No time passes between the two key-ups, so the restore queued by the first has not run
        // when the second arrives. The counts below show that the second adds no restore of its
        // own.
        w.up(first);
        w.up(second);
        w.h.desktop.runFor(seconds(0.05));
        EXPECT_EQ(w.current(), kPinyin);
        EXPECT_EQ(w.effects().count(EffectKind::inputSourceSelected, kPinyin), 1u);
        EXPECT_EQ(w.effects().count(EffectKind::systemLog, kRestoreLine), 1u);
        // And the next key is decided afresh.
        w.press(keyFor("b"));
        EXPECT_EQ(w.lastTypedWith(), kPinyin);
    }
}

// A fast run: the next forced key comes down while the last one's restore is still queued.
// It takes that restore over, so no restore lands between its decision and its delivery, and
// the source comes back once, after its own release; a letter in the gap leaves the restore be.
TEST(ForceEnglishSymbols, AForcedKeyWhileTheLastRestoreIsQueuedTakesItOver) {
    struct Case {
        const char* name;
        const char* second;
        const char* currentWhileSecondIsDown;
    };
    for (const auto& c : {Case{"period", ".", kABC}, Case{"letter", "a", kPinyin}}) {
        SCOPED_TRACE(c.name);
        KeyboardWorld w;
        w.down(keyFor(","));
        w.up(keyFor(","));
        // Within the restore's delay.
        w.events().keyDown(keyFor(c.second));
        w.h.desktop.runFor(seconds(0.03));
        EXPECT_EQ(w.events().typedKeys().at(1).inputSource, kABC);
        EXPECT_EQ(w.current(), c.currentWhileSecondIsDown);
        w.up(keyFor(c.second));
        w.h.desktop.runFor(seconds(0.05));
        EXPECT_EQ(w.current(), kPinyin);
        EXPECT_EQ(w.effects().count(EffectKind::inputSourceSelected, kPinyin), 1u);
        w.press(keyFor("b"));
        EXPECT_EQ(w.lastTypedWith(), kPinyin);
    }
}

TEST(ForceEnglishSymbols, AnApplicationWithoutBundleIdentifierIsLookedUpUnderTheEmptyText) {
    KeyboardWorld w;
    auto anonymous = w.h.desktop.workspace().launch(sim::AppSpec{std::nullopt, "Tool", {}, true});
    // Activated explicitly, so that the keys go to this application and not to TextEdit, whose
    // setting is on.
    ASSERT_TRUE(w.h.desktop.workspace().activate(anonymous));
    w.press(keyFor(","));
    EXPECT_EQ(w.lastTypedWith(), kPinyin);
    // An entry under the empty key is the one that applies when there is no bundle identifier.
    // Without it, the press above was typed with Pinyin.
    w.forceEnglish("", Value(true));
    w.press(keyFor(","));
    EXPECT_EQ(w.lastTypedWith(), kABC);
    EXPECT_EQ(w.current(), kPinyin);
}

// Forcing does not depend on knowing the earlier source. With nothing remembered the key-up
// selects nothing, so the single selection is ABC and no restore line is logged.
TEST(ForceEnglishSymbols, WithoutACurrentSourceABCIsSelectedButNothingIsRestored) {
    KeyboardWorld w;
    w.h.desktop.inputSources().clearCurrent();
    w.press(keyFor(","));
    EXPECT_EQ(w.lastTypedWith(), kABC);
    EXPECT_EQ(w.effects().count(EffectKind::inputSourceSelected), 1u);
    EXPECT_EQ(w.effects().count(EffectKind::systemLog), 0u);
}

TEST(ForceEnglishSymbols, KeysAreIgnoredWithoutTheCompanionAndUnconvertibleOnesAreReported) {
    KeyboardWorld w;
    KeyStroke broken = keyFor(",");
    // A key event that cannot be converted is reported on standard output and travels on
    // unchanged, with the input method still current.
    broken.isConvertible = false;
    w.press(broken);
    EXPECT_EQ(w.effects().count(EffectKind::standardOutput, "Failed to convert CGEvent to NSEvent."), 1u);
    EXPECT_EQ(w.lastTypedWith(), kPinyin);

    // The presses follow at once, before the companion watch has its next check, so the listener
    // itself has to notice that the companion is gone. The letter would otherwise log the skip
    // line.
    w.h.desktop.workspace().quitAll("cn.tarnwick.VanekeyPlus");
    w.press(keyFor(","));
    w.press(keyFor("a"));
    EXPECT_EQ(w.effects().count(EffectKind::inputSourceSelected), 0u);
    EXPECT_EQ(w.effects().count(EffectKind::systemLog), 0u);
}

TEST(ForceEnglishSymbols, SettingsThatCannotBeOpenedTurnTheFeatureOffButKeysAreStillTracked) {
    KeyboardWorld w;
    // The suite file still has the setting on; what fails is opening it. The listener then treats
    // the feature as off.
    w.h.desktop.userDefaults().setSuiteOpenable(QXSharedSettings::suiteName, false);
    w.press(keyFor(","));
    w.press(keyFor("a"));
    EXPECT_EQ(w.effects().count(EffectKind::inputSourceSelected), 0u);
    EXPECT_EQ(w.effects().count(EffectKind::systemLog, kSkipLine), 1u);
    // The earlier source is noted even though nothing was forced. A remembered source alone is
    // therefore no sign that there is something to restore.
    EXPECT_EQ(QXKeyboardEventListener::shared().preInputBeforeForceEnglishSymbols(), kPinyin);
}

TEST(ForceEnglishSymbols, ATapDisabledForASlowCallbackIsEnabledAgain) {
    KeyboardWorld w;
    // An input method that takes longer to switch than the platform lets a tap take.
    w.h.desktop.inputSources().setSelectionDuration(seconds(1.5));
    w.press(keyFor(","));
    // Gives the platform time to disable the tap for its slow callback and the listener time to
    // enable it again.
    w.h.desktop.runFor(seconds(2));
    // Back to an immediate selection, so that the next key does not run into the same limit.
    w.h.desktop.inputSources().setSelectionDuration({});
    EXPECT_EQ(w.events().activeKeyTapCount(), 1u);
    w.h.desktop.effects().clear();
    w.press(keyFor("."));
    EXPECT_EQ(w.lastTypedWith(), kABC);
    EXPECT_EQ(w.current(), kPinyin);
}

// The platform turns off a tap whose callback answers late, and a key-up that comes meanwhile
// never reaches it: while a key is forced, the notice of the disabling brings the remembered
// source back, as that key-up would have.
TEST(ForceEnglishSymbols, ATapDisabledWhileAKeyIsForcedBringsTheRememberedSourceBack) {
    KeyboardWorld w;
    w.h.desktop.inputSources().setSelectionDuration(seconds(1.5));
    w.events().keyDown(keyFor(","));
    w.h.desktop.runFor(seconds(1.2));
    // Released while the callback still waits for ABC: the tap is off by the time it comes.
    w.events().keyUp(keyFor(","));
    w.h.desktop.runFor(seconds(4));
    ASSERT_EQ(w.effects().count(EffectKind::tapDisabled), 1u);
    EXPECT_EQ(w.current(), kPinyin);
    EXPECT_EQ(w.effects().count(EffectKind::systemLog, kRestoreLine), 1u);
    EXPECT_EQ(w.events().activeKeyTapCount(), 1u);
    EXPECT_FALSE(QXKeyboardEventListener::shared().isForceEnglishSymbolsActive());
}

// The counterpart to the slow callback: a tap switched off by user input stays off, and keys then
// pass with the input method unchanged.
TEST(ForceEnglishSymbols, ATapDisabledByUserInputIsLeftAlone) {
    KeyboardWorld w;
    w.events().disableTapsByUserInput();
    w.h.desktop.runDue();
    EXPECT_EQ(w.events().activeKeyTapCount(), 0u);
    w.press(keyFor(","));
    EXPECT_EQ(w.lastTypedWith(), kPinyin);
    EXPECT_EQ(w.effects().count(EffectKind::inputSourceSelected), 0u);
}

// The tap holds keys back only while something can be done with them: the punctuation while
// the frontmost application has Force English Symbols on, Command-L while a browser with the
// setting is in front. The held keys follow the front application and the settings.
TEST(HeldKeys, FollowTheFrontApplicationAndTheSettings) {
    KeyboardWorld w;
    const std::vector<platform::HeldKey> forceEnglish(QXKeyboardEventListener::forceEnglishHeldKeys.begin(),
                                                      QXKeyboardEventListener::forceEnglishHeldKeys.end());
    const std::vector<platform::HeldKey> none;
    auto held = [&] {
        // In virtual time the simulated store takes a changed file in at its next read, where
        // the platform's would at once.
        if (auto settings = QXSharedSettings::open()) (void)settings->objectForKey(QXSharedSettings::vaneKeyKey);
        w.h.desktop.runFor(seconds(1.5));
        return w.events().heldKeysOfKeyTap();
    };
    EXPECT_EQ(held(), forceEnglish);
    auto& workspace = w.h.desktop.workspace();
    const auto other = workspace.launch(sim::AppSpec{"com.apple.Notes", "Notes", {}, true});
    EXPECT_EQ(held(), none);
    ASSERT_TRUE(workspace.activate(w.textEdit));
    EXPECT_EQ(held(), forceEnglish);
    w.forceEnglish(kTextEdit, Value(false));
    EXPECT_EQ(held(), none);

    w.write("enableForceEnglishBrowserAddress", Value(true));
    const auto browser = workspace.launch(sim::AppSpec{"com.google.Chrome", "Chrome", {}, true});
    EXPECT_EQ(held(), std::vector<platform::HeldKey>{QXKeyboardEventListener::addressBarHeldKey});
    w.write("enableForceEnglishBrowserAddress", Value(false));
    EXPECT_EQ(held(), none);
    (void)other;
    (void)browser;
}

TEST(AddressBarShortcut, CommandLSelectsABCInTheBrowsersWithTheSettingOn) {
    struct Case {
        const char* name;
        const char* app;
        std::uint64_t modifiers;
        bool settingOn;
        bool selects;
    };
    const std::vector<Case> cases{
        {"Chrome", "com.google.Chrome", platform::kCommandFlag, true, true},
        {"Safari", "com.apple.Safari", platform::kCommandFlag, true, true},
        {"Caps Lock, Fn and numeric pad ignored", "com.google.Chrome",
         platform::kCommandFlag | platform::kCapsLockFlag | platform::kFunctionKeyFlag | platform::kNumericPadFlag,
         true, true},
        {"setting off", "com.google.Chrome", platform::kCommandFlag, false, false},
        {"another application", kTextEdit, platform::kCommandFlag, true, false},
        {"a browser whose identifier only starts alike", "com.google.Chrome.canary", platform::kCommandFlag, true,
         false},
        {"L without Command", "com.google.Chrome", 0, true, false},
        {"Command-Shift-L", "com.google.Chrome", platform::kCommandFlag | platform::kShiftFlag, true, false},
        {"Command-Option-L", "com.google.Chrome", platform::kCommandFlag | platform::kOptionFlag, true, false},
        {"Control-Command-L", "com.google.Chrome", platform::kCommandFlag | platform::kControlFlag, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeyboardWorld w;
        w.write("enableForceEnglishBrowserAddress", Value(c.settingOn));
        auto browser = w.h.desktop.workspace().launch(sim::AppSpec{c.app, "Browser", {}, true});
        ASSERT_TRUE(w.h.desktop.workspace().activate(browser));
        w.press(sim::strokeForKeyCode(37, c.modifiers));
        EXPECT_EQ(w.lastTypedWith(), c.selects ? kABC : kPinyin);
        EXPECT_EQ(w.effects().count(EffectKind::inputSourceSelected, kABC), c.selects ? 1u : 0u);
        // ABC stays: the shortcut remembers nothing to come back to.
        EXPECT_EQ(w.current(), c.selects ? kABC : kPinyin);
    }
}

// However the agent ends, a key it forced to ABC gets its input source back first: the restore
// queued for after the key-up would never run.
TEST(ForceEnglishSymbols, EndingTheAgentWhileForcedSelectsTheRememberedSourceFirst) {
    struct Way {
        const char* name;
        std::function<void(KeyboardWorld&)> end;
    };
    const std::vector<Way> ways{
        {"the companion's quit request",
         [](KeyboardWorld& w) {
             w.h.desktop.notifications().postFromOtherProcess("TerminateVanekeyAgent", "cn.tarnwick.VanekeyAgent");
             w.h.desktop.runDue();
         }},
        {"the companion gone",
         [](KeyboardWorld& w) {
             w.h.desktop.workspace().quitAll("cn.tarnwick.VanekeyPlus");
             // Long enough to reach the next check of the companion watch, which ends the agent.
             w.h.desktop.runFor(seconds(6));
         }},
        {"self-removal",
         [](KeyboardWorld& w) {
             // Self-removal asks for administrator rights through a script, so the answer has to
             // be in place before the request arrives.
             w.h.desktop.appleScripts().setAdministratorAnswer(sim::AdministratorAnswer::approve);
             w.h.desktop.notifications().postFromOtherProcess("UninstallVanekeyAgent");
             w.h.desktop.runFor(seconds(1));
         }},
        {"Quit App in the permission window",
         [](KeyboardWorld&) {
             // A controller made for this test, as the button's action alone is of interest and no
             // window needs to be open.
             auto controller = std::make_shared<QXPermissionWindowController>();
             controller->permissionVC()->quitBtn()->performClick();
         }},
    };
    struct Moment {
        const char* name;
        bool released;  // the key-up came, its restore is still queued
    };
    for (const auto& way : ways) {
        // Four ways times two moments give eight runs. Where a way lets time pass, the queued
        // restore may run before the end; the expectations hold in that case too.
        for (const auto moment : {Moment{"key held", false}, Moment{"restore queued", true}}) {
            SCOPED_TRACE(std::string(way.name) + ", " + moment.name);
            KeyboardWorld w;
            w.down(keyFor(","));
            // Without a forced source at this point, Pinyin at the end would prove nothing.
            ASSERT_EQ(w.current(), kABC);
            if (moment.released) w.up(keyFor(","));
            way.end(w);
            ASSERT_TRUE(w.h.desktop.hasAgentTerminated());
            EXPECT_EQ(w.current(), kPinyin);
            const auto& all = w.effects().all();
            // Both searches run backwards and find the latest entry of their kind.
            auto selected = std::find_if(all.rbegin(), all.rend(),
                                         [](const auto& e) { return e.kind == EffectKind::inputSourceSelected; });
            auto ended =
                std::find_if(all.rbegin(), all.rend(), [](const auto& e) { return e.kind == EffectKind::terminated; });
            ASSERT_NE(selected, all.rend());
            ASSERT_NE(ended, all.rend());
            EXPECT_EQ(selected->subject, kPinyin);
            // Distances are counted from the end of the record, so the smaller one is the later
            // event. With the selection second to last and the termination last they are 1 and 0,
            // and 0 < 1 holds.
            EXPECT_LT(ended - all.rbegin(), selected - all.rbegin()) << "selected before the end, not after";
        }
    }
}

TEST(ForceEnglishSymbols, EndingTheAgentSelectsNothingOnceTheRestoreRanOrWithoutForcing) {
    for (bool forced : {true, false}) {
        SCOPED_TRACE(forced ? "restored already" : "never forced");
        KeyboardWorld w;
        // press() lets the restore run, so the forced round has made two selections by now and the
        // other none.
        w.press(keyFor(forced ? "," : "a"));
        std::size_t selections = w.effects().count(EffectKind::inputSourceSelected);
        w.h.desktop.notifications().postFromOtherProcess("TerminateVanekeyAgent", "cn.tarnwick.VanekeyAgent");
        w.h.desktop.runDue();
        ASSERT_TRUE(w.h.desktop.hasAgentTerminated());
        // Ending must add nothing in either round, even though the earlier source was remembered.
        // Selecting it again could override a source the user has chosen since.
        EXPECT_EQ(w.effects().count(EffectKind::inputSourceSelected), selections);
        EXPECT_EQ(w.current(), kPinyin);
    }
}

TEST(AddressBarShortcut, RepeatedKeyDownsSelectToo) {
    KeyboardWorld w;
    w.write("enableForceEnglishBrowserAddress", Value(true));
    auto chrome = w.h.desktop.workspace().launch(sim::AppSpec{"com.google.Chrome", "Chrome", {}, true});
    ASSERT_TRUE(w.h.desktop.workspace().activate(chrome));
    KeyStroke repeat = sim::strokeForKeyCode(37, platform::kCommandFlag);
    repeat.isARepeat = true;
    w.down(repeat);
    EXPECT_EQ(w.effects().count(EffectKind::inputSourceSelected, kABC), 1u);
}

TEST(KeyboardTap, EveryEventLeavesTheCallbackUnchanged) {
    KeyboardWorld w;
    for (std::uint32_t type :
         {platform::kKeyDown, platform::kKeyUp, platform::kFlagsChanged, platform::kTapDisabledByUserInput}) {
        auto event = w.events().makeKeyEvent(type, keyFor(","));
        EXPECT_EQ(QXKeyboardEventListener::eventTapCallback(nullptr, type, event, &QXKeyboardEventListener::shared()),
                  event)
            << type;
    }
}

TEST(KeyboardTap, StartingTwiceCreatesOneTapAndAFailedSourceKeepsItsTap) {
    // Launched untrusted, so no tap exists yet and the starts below are the test's own.
    KeyboardWorld w(false);
    auto& listener = QXKeyboardEventListener::shared();
    // Granted without moving the clock, which keeps the trust monitor from arming the tap before
    // the test does.
    w.h.desktop.accessibility().setTrusted(true);
    w.events().failNextRunLoopSource();
    // A start without a run loop source counts as failed, yet the tap it created is kept until the
    // next start.
    EXPECT_FALSE(listener.startEventTap());
    EXPECT_NE(listener.eventTap().tap(), nullptr);
    EXPECT_EQ(listener.eventTap().runLoopSource(), nullptr);
    // Held weakly, so the test does not itself keep the old tap alive.
    std::weak_ptr<platform::EventTap> firstTap = listener.eventTap().tap();
    EXPECT_TRUE(listener.startEventTap());
    EXPECT_TRUE(firstTap.expired()) << "the next start replaces the tap without source";
    using Step = sim::TapTeardownStep;
    EXPECT_EQ(w.events().tapTeardown(),
              (std::vector<Step>{{Step::Kind::invalidated, false, true}, {Step::Kind::released, false, true}}));
    // With tap and source both in place another start reports success and creates nothing, as the
    // count of one shows.
    EXPECT_TRUE(listener.startEventTap());
    EXPECT_EQ(w.events().tapCount(), 1u);
    EXPECT_EQ(w.events().activeKeyTapCount(), 1u);
    EXPECT_TRUE(w.h.desktop.runLoops().main().containsSource(listener.eventTap().runLoopSource(),
                                                             platform::RunLoopMode::defaultMode));
}

TEST(TrustMonitor, ArmsTheTapWithinASecondOfTheGrantAndThenStops) {
    KeyboardWorld w(false);
    auto agent = std::static_pointer_cast<AppDelegate>(w.h.desktop.delegate());
    // Skipped, so that only the trust monitor asks about trust.
    QXPermissionManager::shared()->handleSkip();
    // Not a whole number of seconds, so the grant does not coincide with a check that falls on a
    // whole second.
    w.h.desktop.runFor(seconds(2.3));
    // Untrusted checks leave no tap and keep the monitor going.
    EXPECT_EQ(w.events().tapCount(), 0u);
    EXPECT_NE(agent->permissionMonitorTimer(), nullptr);
    w.h.desktop.accessibility().setTrusted(true);
    platform::Time grantedAt = w.h.desktop.now();
    // Moves in steps of 10 ms to find the moment of arming. The limit of two seconds ends the loop
    // if no tap ever appears, and the check of one second then fails.
    while (w.events().activeKeyTapCount() == 0 && w.h.desktop.now() < grantedAt + seconds(2)) {
        w.h.desktop.runFor(seconds(0.01));
    }
    EXPECT_LE(w.h.desktop.now() - grantedAt, seconds(1));
    EXPECT_EQ(agent->permissionMonitorTimer(), nullptr);
    // From here the number of accessibility calls must stay the same, which shows that no check
    // runs any more.
    std::size_t queries = w.h.desktop.accessibility().callCount();
    // Withdrawn later: nobody is watching any more, and the tap stays.
    w.h.desktop.accessibility().setTrusted(false);
    w.h.desktop.runFor(seconds(10));
    EXPECT_EQ(w.h.desktop.accessibility().callCount(), queries);
    EXPECT_EQ(w.events().tapCount(), 1u);
    EXPECT_EQ(w.events().activeKeyTapCount(), 1u);
}

// The two blocks keep the desktops apart: the first is gone before the second is created.
TEST(TrustMonitor, TrustedAtLaunchArmsAtOnceAndATapThatFailsIsNotRetried) {
    {
        KeyboardWorld w;
        auto agent = std::static_pointer_cast<AppDelegate>(w.h.desktop.delegate());
        EXPECT_EQ(w.events().activeKeyTapCount(), 1u);
        EXPECT_EQ(agent->permissionMonitorTimer(), nullptr);
    }
    {
        AgentHarness h;
        h.desktop.accessibility().setTrusted(true);
        // Fails one creation. A second try would succeed and show in the tap count, so the zero
        // after five seconds means that none was made.
        h.desktop.events().failNextTapCreation();
        h.launchCompanion();
        auto agent = h.launchAgent();
        h.desktop.runFor(seconds(5));
        EXPECT_EQ(h.desktop.events().tapCount(), 0u);
        // The monitor waits for trust and not for a working tap, so it ends although nothing was
        // armed.
        EXPECT_EQ(agent->permissionMonitorTimer(), nullptr);
    }
}

TEST(TrustMonitor, AnUntrustedCheckTakesAnArmedTapDown) {
    KeyboardWorld w;
    auto agent = std::static_pointer_cast<AppDelegate>(w.h.desktop.delegate());
    auto& listener = QXKeyboardEventListener::shared();
    // Kept so that the run loop can still be asked about this source after the listener has let go
    // of it.
    auto source = listener.eventTap().runLoopSource();
    // Called directly, because the monitor already ended at the trusted launch and would not check
    // again.
    agent->applyAccessibilityTrust(false);
    EXPECT_EQ(listener.eventTap().runLoopSource(), nullptr);
    EXPECT_EQ(listener.eventTap().tap(), nullptr);
    EXPECT_FALSE(w.h.desktop.runLoops().main().containsSource(source, platform::RunLoopMode::defaultMode));
    // The test gives up its own hold before the steps are read, so it cannot delay a release they
    // expect.
    source.reset();
    // Off the run loop first, then invalidated, then released.
    using Step = sim::TapTeardownStep;
    EXPECT_EQ(w.events().tapTeardown(),
              (std::vector<Step>{{Step::Kind::invalidated, false, true}, {Step::Kind::released, false, true}}));
    EXPECT_EQ(w.events().tapCount(), 0u);
    EXPECT_EQ(w.events().activeKeyTapCount(), 0u);
    // Nothing arms the tap again, so a comma that would have been forced is typed with Pinyin.
    w.press(keyFor(","));
    EXPECT_EQ(w.lastTypedWith(), kPinyin);
}

TEST(KeyboardListener, EachDesktopHasAListenerOfItsOwn) {
    const QXKeyboardEventListener* first = nullptr;
    {
        KeyboardWorld w;
        // Used within this block only, as the listener belongs to the desktop that ends with it.
        first = &QXKeyboardEventListener::shared();
        EXPECT_NE(first->eventTap().tap(), nullptr);
    }
    AgentHarness h;
    // The agent has not been launched on this desktop. A listener carried over from the first
    // would still show the tap that was armed there.
    EXPECT_EQ(QXKeyboardEventListener::shared().eventTap().tap(), nullptr);
    EXPECT_FALSE(QXKeyboardEventListener::shared().isForceEnglishSymbolsActive());
}

}  // namespace

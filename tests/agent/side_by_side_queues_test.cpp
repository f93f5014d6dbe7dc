// The agent's queues run side by side: a busy main thread lets the background checks go on and
// their results wait for it, a slow tap callback makes the keys after it wait, and the
// removal's administrator prompt leaves clicks and keys working.
#include <gtest/gtest.h>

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
#include "Sim/SimWorkspace.h"
#include "Store/PreferencesFile.h"
#include "VanekeyAgent/LocationInfo.h"
#include "VanekeyAgent/QXSharedSettings.h"
#include "support/AgentHarness.h"

namespace {

using platform::Array;
using platform::Dictionary;
using platform::seconds;
using platform::Value;
using sim::EffectKind;
using testing_support::AgentHarness;

constexpr const char* kABC = "com.apple.keylayout.ABC";
constexpr const char* kPinyin = "com.apple.inputmethod.SCIM.ITABC";
constexpr const char* kTextEdit = "com.apple.TextEdit";

// The direct edition runs; TextEdit is frontmost with its text area focused, a place recorded
// with Pinyin and Force English Symbols on; ABC is current.
struct World {
    AgentHarness h;
    store::PreferencesFile companionFile{store::suiteFilePath(h.desktop.home(), QXSharedSettings::suiteName)};
    platform::Time start{};

    explicit World(bool trusted = true) {
        auto& sources = h.desktop.inputSources();
        sources.install({kABC, "ABC"});
        sources.install({kPinyin, "Pinyin - Simplified"});
        EXPECT_TRUE(sources.makeCurrent(kABC));
        h.desktop.accessibility().setTrusted(trusted);
        h.launchCompanion();
        auto textEdit = h.desktop.workspace().launch(sim::AppSpec{kTextEdit, "TextEdit", {}, true});
        sim::ElementSpec area{{{"AXIdentifier", {std::string("body")}}, {"AXRole", {std::string("AXTextArea")}}}};
        h.desktop.accessibility().setFocusedElement(textEdit, h.desktop.accessibility().makeElement(area));
        LocationInfo place;
        place.bundleIdentifier = kTextEdit;
        place.name = "TextEdit";
        place.axIdentifier = "body";
        place.axRole = "AXTextArea";
        Dictionary record = place.toRecord();
        record.insert_or_assign("InputID", Value(kPinyin));
        write("arrOfLocationInfoPro", Value(Array{Value(std::move(record))}));
        write("vaneKey", Value(Dictionary{{kTextEdit, Value(Dictionary{{"ForceEnglishSymbols", Value(true)}})}}));
        h.launchAgent();
        start = h.desktop.now();
    }

    void write(const std::string& key, Value value) {
        EXPECT_EQ(companionFile.merge(store::KeyChanges{{key, std::move(value)}}), store::WriteResult::written) << key;
    }
    // Keeps the main queue busy, as a long task on it would.
    void busyMain(platform::Duration span) {
        auto& scheduler = h.desktop.scheduler();
        platform::mainQueue()->async([&scheduler, span] { scheduler.sleepFor(span); });
        h.desktop.runDue();
    }
    double secondsSinceStart(platform::Time time) const { return std::chrono::duration<double>(time - start).count(); }
    std::vector<std::string> typed() {
        std::vector<std::string> out;
        for (const auto& key : h.desktop.events().typedKeys()) {
            out.push_back(key.text + " with " + key.inputSource.value_or("none") + " at " +
                          std::to_string(secondsSinceStart(key.time)));
        }
        return out;
    }
};

TEST(SideBySideQueues, TheTrustMonitorsResultsQueueUpWhileTheMainThreadIsBusy) {
    World w(false);
    auto& accessibility = w.h.desktop.accessibility();
    w.h.desktop.runFor(seconds(0.5));
    w.busyMain(seconds(3.5));
    std::size_t callsBefore = accessibility.callCount();
    w.h.desktop.runFor(seconds(1));
    accessibility.setTrusted(true);
    w.h.desktop.runFor(seconds(2.4));
    // The monitor went on asking on its own queue (at 1, 2 and 3 s); its answers wait for the
    // main thread, so nothing is armed yet.
    EXPECT_EQ(accessibility.callCount() - callsBefore, 3u);
    EXPECT_EQ(w.h.desktop.events().tapCount(), 0u);
    EXPECT_EQ(w.h.desktop.dispatch().activeTimerCount(), 2u) << "the companion watch and the trust monitor";

    w.h.desktop.runFor(seconds(0.1));
    // At 4 s the main thread takes the queued answers in order: not trusted, then trusted
    // twice; the first trusted one arms the tap and stops the monitor, the second finds it
    // armed.
    EXPECT_EQ(w.h.desktop.events().tapCount(), 1u);
    EXPECT_EQ(w.h.desktop.events().activeKeyTapCount(), 1u);
    EXPECT_EQ(w.h.desktop.dispatch().activeTimerCount(), 1u) << "the trust monitor has stopped";
    w.h.desktop.runFor(seconds(5));
    EXPECT_EQ(w.h.desktop.events().tapCount(), 1u);
}

TEST(SideBySideQueues, KeysWaitForASlowCallbackAndArriveInOrder) {
    World w;
    w.h.desktop.inputSources().makeCurrent(kPinyin);
    // Switching to ABC takes the input method 0.4 s; the second key comes 0.1 s after the first.
    w.h.desktop.inputSources().setSelectionDuration(seconds(0.4));
    auto comma = *sim::strokeForCharacter(",", 0);
    auto letter = *sim::strokeForCharacter("a", 0);
    w.h.desktop.events().keyDown(comma);
    w.h.desktop.runFor(seconds(0.1));
    w.h.desktop.events().keyDown(letter);
    w.h.desktop.runFor(seconds(0.2));
    EXPECT_TRUE(w.typed().empty()) << "both keys wait for the callback";
    w.h.desktop.runFor(seconds(0.2));
    // The comma waited for the selection and the settle time; the letter for the comma's
    // callback, then for its own (which decides nothing: ABC is current because of the comma).
    EXPECT_EQ(w.typed(), (std::vector<std::string>{", with com.apple.keylayout.ABC at 0.410000",
                                                   "a with com.apple.keylayout.ABC at 0.410000"}));
    EXPECT_EQ(w.h.desktop.events().activeKeyTapCount(), 1u) << "no key waited as long as the tap limit";
}

TEST(SideBySideQueues, ATapThatWaitedForABusyMainThreadIsDisabledAndEnabledAgain) {
    World w;
    w.h.desktop.inputSources().makeCurrent(kPinyin);
    w.busyMain(seconds(1.5));
    auto comma = *sim::strokeForCharacter(",", 0);
    w.h.desktop.events().keyDown(comma);
    w.h.desktop.runFor(seconds(0.05));
    w.h.desktop.events().keyUp(comma);
    w.h.desktop.runFor(seconds(2));
    std::vector<std::string> changes;
    for (const auto& effect : w.h.desktop.effects().all()) {
        if (effect.kind == EffectKind::tapDisabled || effect.kind == EffectKind::tapEnabled) {
            changes.push_back(std::string(sim::effectKindName(effect.kind)) + " at " +
                              std::to_string(w.secondsSinceStart(effect.time)));
        }
    }
    EXPECT_EQ(changes, (std::vector<std::string>{"tap-off at 1.510000", "tap-on at 1.510000"}));
    EXPECT_EQ(w.h.desktop.events().activeKeyTapCount(), 1u);
    // The comma itself was forced; its key-up passed while the tap was off, and the notice
    // brought Pinyin back instead.
    EXPECT_EQ(w.typed(), (std::vector<std::string>{", with com.apple.keylayout.ABC at 1.510000"}));
    EXPECT_EQ(w.h.desktop.inputSources().currentIdentifier(), kPinyin);
}

TEST(SideBySideQueues, ASlowAccessibilityAnswerHoldsTheMainThreadAndTheKeysBehindIt) {
    World w;
    // The frontmost application takes 0.6 s for each attribute the click check asks for.
    w.h.desktop.accessibility().setAnswerDuration(seconds(0.6));
    w.h.desktop.events().click(false);
    w.h.desktop.runFor(seconds(0.2));
    w.h.desktop.events().keyDown(*sim::strokeForCharacter("a", 0));
    w.h.desktop.runFor(seconds(0.5));
    EXPECT_TRUE(w.typed().empty()) << "the key waits for the main thread";
    w.h.desktop.runFor(seconds(10));
    auto selected = w.h.desktop.effects().ofKind(EffectKind::inputSourceSelected);
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected[0].subject, kPinyin);
    ASSERT_EQ(w.h.desktop.events().typedKeys().size(), 1u);
    // The key came after the check's last answer, long past the tap limit: the tap went off
    // and the agent enabled it again.
    EXPECT_GT(w.secondsSinceStart(w.h.desktop.events().typedKeys()[0].time), 1.2);
    EXPECT_EQ(w.h.desktop.effects().count(EffectKind::tapDisabled), 1u);
    EXPECT_EQ(w.h.desktop.effects().count(EffectKind::tapEnabled), 1u);
}

TEST(SideBySideQueues, ClicksAndKeysWorkWhileTheAdministratorPromptIsOpen) {
    World w;
    w.h.desktop.appleScripts().setPromptDuration(seconds(30));
    w.h.desktop.notifications().postFromOtherProcess("UninstallVanekeyAgent", std::nullopt);
    w.h.desktop.runFor(seconds(1));

    w.h.desktop.events().click(false);
    w.h.desktop.runFor(seconds(0.1));
    auto selected = w.h.desktop.effects().ofKind(EffectKind::inputSourceSelected);
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected[0].subject, kPinyin);
    EXPECT_DOUBLE_EQ(w.secondsSinceStart(selected[0].time), 1.1);

    auto comma = *sim::strokeForCharacter(",", 0);
    w.h.desktop.events().keyDown(comma);
    w.h.desktop.runFor(seconds(0.05));
    w.h.desktop.events().keyUp(comma);
    w.h.desktop.runFor(seconds(0.05));
    ASSERT_EQ(w.typed().size(), 1u);
    EXPECT_EQ(w.h.desktop.events().typedKeys()[0].inputSource, kABC);
    EXPECT_EQ(w.h.desktop.inputSources().currentIdentifier(), kPinyin);

    // The prompt is still open; once approved, the agent removes itself and ends.
    EXPECT_EQ(w.h.desktop.effects().count(EffectKind::scriptRun), 0u);
    EXPECT_TRUE(w.h.desktop.isAgentRunning());
    w.h.desktop.runFor(seconds(29));
    EXPECT_EQ(w.h.desktop.effects().count(EffectKind::scriptRun), 1u);
    EXPECT_TRUE(w.h.desktop.hasAgentTerminated());
}

}  // namespace

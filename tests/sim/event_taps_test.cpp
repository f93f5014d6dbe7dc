// Keyboard event taps on the simulated desktop: creation needs trust, events pass the taps in
// placement order on the main run loop and then reach the frontmost application, a slow
// callback gets its tap disabled with a notice, and a filter may drop an event.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sim/Desktop.h"
#include "Sim/KeyboardLayout.h"
#include "Sim/SimAccessibility.h"
#include "Sim/SimDispatch.h"
#include "Sim/SimEvents.h"
#include "Sim/SimInputSources.h"
#include "Sim/SimRunLoops.h"
#include "Sim/SimWorkspace.h"

namespace {

using platform::seconds;

// What one tap's callback needs, passed to it as the untyped info pointer. It must stay at its
// address as long as the tap can be called, with log and desktop set. The initializers below rely
// on the order of the fields.
struct Recorder {
    std::string name;
    std::vector<std::string>* log = nullptr;
    // Simulated time the callback spends; read at each call, so a test can change it between keys.
    platform::Duration takes{};
    bool drops = false;
    sim::Desktop* desktop = nullptr;
};

// Logs the tap's name and the event type in decimal: 10 is key-down, 11 key-up and 4294967294 the
// notice that the tap was disabled for being slow. The entry is written before the sleep, so a
// callback that is still busy already shows in the log.
platform::TapEventRef record(platform::TapProxy, std::uint32_t type, const platform::TapEventRef& event, void* info) {
    // Info is used unchecked, so a tap created with nullptr, as in the trust test, must get no
    // keys.
    auto* recorder = static_cast<Recorder*>(info);
    recorder->log->push_back(recorder->name + " " + std::to_string(type));
    recorder->desktop->scheduler().sleepFor(recorder->takes);
    return recorder->drops ? nullptr : event;
}

// The desktop is declared first and so destroyed last, after the tap and source references and the
// recorders that point to it.
struct TapWorld {
    sim::Desktop desktop;
    std::vector<std::string> log;
    // Held by pointer so that a recorder keeps its address when the vector grows; the taps and the
    // references returned by addTap depend on that.
    std::vector<std::unique_ptr<Recorder>> recorders;
    std::vector<platform::EventTapRef> taps;

    TapWorld() {
        // Has to precede any addTap, since creating a tap without trust gives nullptr.
        desktop.accessibility().setTrusted(true);
        desktop.inputSources().install({"com.apple.keylayout.ABC", "ABC"});
        desktop.inputSources().makeCurrent("com.apple.keylayout.ABC");
        desktop.workspace().launch(sim::AppSpec{"com.apple.TextEdit", "TextEdit", {}, true});
    }

    // By default the tap goes in ahead of the existing ones and can drop events. The returned
    // recorder can be adjusted before or between keys and stays valid when more taps are added.
    Recorder& addTap(std::string name, std::uint32_t placement = 0, std::uint32_t options = 0, bool onMainLoop = true) {
        recorders.push_back(std::make_unique<Recorder>(Recorder{std::move(name), &log, {}, false, &desktop}));
        auto& events = desktop.events();
        // The mask 3072 is 1024 + 2048, bits 10 and 11: the key-down and key-up types seen in the
        // log.
        auto tap = events.createEventTap(0, placement, options, 3072, &record, recorders.back().get());
        EXPECT_NE(tap, nullptr);
        auto source = events.makeRunLoopSource(tap, 0);
        // A tap is called only through its source on a running loop; left off, it exists but logs
        // nothing.
        if (onMainLoop) desktop.runLoops().main().addSource(source, platform::RunLoopMode::defaultMode);
        taps.push_back(tap);
        sources.push_back(source);
        return *recorders.back();
    }
    std::vector<platform::RunLoopSourceRef> sources;

    // Runs what is due after each half, so the taps get the key-down before the key-up is posted.
    // It does not wait for a sleeping callback. The character must have a stroke, as the result is
    // dereferenced unchecked.
    void type(const std::string& character) {
        auto stroke = *sim::strokeForCharacter(character, 0);
        desktop.events().keyDown(stroke);
        desktop.runDue();
        desktop.events().keyUp(stroke);
        desktop.runDue();
    }
};

TEST(EventTaps, NeedTrustToBeCreated) {
    sim::Desktop desktop;
    EXPECT_EQ(desktop.events().createEventTap(0, 0, 0, 3072, &record, nullptr), nullptr);
    desktop.accessibility().setTrusted(true);
    EXPECT_NE(desktop.events().createEventTap(0, 0, 0, 3072, &record, nullptr), nullptr);
}

TEST(EventTaps, KeysPassTheTapsInPlacementOrderThenReachTheApplication) {
    TapWorld w;
    w.addTap("first");
    w.addTap("head");  // inserted ahead of the existing tap
    w.addTap("tail", platform::kTailAppendEventTap);
    w.addTap("background", 0, 0, false);  // its source is on no run loop that runs
    w.type(",");
    EXPECT_EQ(w.log, (std::vector<std::string>{"head 10", "first 10", "tail 10", "head 11", "first 11", "tail 11"}));
    ASSERT_EQ(w.desktop.events().typedKeys().size(), 1u);
    EXPECT_EQ(w.desktop.events().typedKeys()[0].text, ",");
    EXPECT_EQ(w.desktop.events().typedKeys()[0].bundleIdentifier, "com.apple.TextEdit");
    EXPECT_EQ(w.desktop.events().typedKeys()[0].inputSource, "com.apple.keylayout.ABC");
}

TEST(EventTaps, AFilterCanDropAKeyButAListenerCannot) {
    for (std::uint32_t options : {0u, platform::kListenOnlyTapOption}) {
        TapWorld w;
        w.addTap("dropper", 0, options).drops = true;
        w.type("a");
        EXPECT_EQ(w.desktop.events().typedKeys().size(), options == 0 ? 0u : 1u) << options;
    }
}

TEST(EventTaps, ASlowCallbackDisablesItsTapAndTheNextCallbackIsTheNotice) {
    TapWorld w;
    w.desktop.events().setTapTimeout(seconds(0.5));
    auto& slow = w.addTap("slow");
    // 0.6 s against the limit of 0.5 s set above.
    slow.takes = seconds(0.6);
    w.type("a");
    // The callback is still busy with the key-down: the key and its key-up wait.
    EXPECT_EQ(w.log, (std::vector<std::string>{"slow 10"}));
    EXPECT_TRUE(w.desktop.events().typedKeys().empty());
    // The notice arrives through the same callback, which would otherwise sleep another 0.6 s.
    slow.takes = {};
    w.desktop.runFor(seconds(0.6));
    EXPECT_EQ(w.log, (std::vector<std::string>{"slow 10", "slow 4294967294"}));
    // The key went on to the application after the wait, and the key-up saw no tap.
    EXPECT_EQ(w.desktop.events().typedKeys().size(), 1u);
    EXPECT_EQ(w.desktop.events().activeKeyTapCount(), 0u);
    w.desktop.events().enableTap(w.taps[0], true);
    w.type("b");
    // The last entry is the key-up, so the tap enabled again stayed on through the whole stroke.
    EXPECT_EQ(w.log.back(), "slow 11");
}

// No limit is set here, so the default of one second applies to the wait and the callback's own
// time together.
TEST(EventTaps, TheLimitCountsTheTimeTheEventWaitedForTheMainThread) {
    struct Case {
        const char* name;
        platform::Duration busy;   // the main thread is busy this long when the key comes
        platform::Duration takes;  // then the callback takes this long
        bool disabled;
    };
    // The sums are 0 + 1.2, 1.2 + 0, 0.6 + 0.6 and 0.5 + 0.4. The first three all make 1.2 s,
    // which is why one expected detail text serves them; the last makes 0.9 s and stays within the
    // limit.
    for (const auto& c :
         {Case{"slow callback", {}, seconds(1.2), true}, Case{"busy main thread", seconds(1.2), {}, true},
          Case{"both, together over the limit", seconds(0.6), seconds(0.6), true},
          Case{"both, together within it", seconds(0.5), seconds(0.4), false}}) {
        SCOPED_TRACE(c.name);
        TapWorld w;
        auto& tap = w.addTap("tap");
        tap.takes = c.takes;
        auto& scheduler = w.desktop.scheduler();
        platform::mainQueue()->async([&scheduler, busy = c.busy] { scheduler.sleepFor(busy); });
        // Starts the block, so the main thread is already busy when the key is posted and the key
        // has to wait out the rest.
        w.desktop.runDue();
        w.desktop.events().keyDown(*sim::strokeForCharacter("a", 0));
        // Long enough for the slowest case: 1.2 s for the key and another 1.2 s for the notice,
        // which runs the same slow callback.
        w.desktop.runFor(seconds(3));
        auto off = w.desktop.effects().ofKind(sim::EffectKind::tapDisabled);
        // Asserted because off[0] is read below.
        ASSERT_EQ(off.size(), c.disabled ? 1u : 0u);
        EXPECT_EQ(w.desktop.events().activeKeyTapCount(), c.disabled ? 0u : 1u);
        if (c.disabled) {
            EXPECT_EQ(off[0].subject, "tap 1");
            EXPECT_EQ(off[0].detail, "timeout: answered after 1.200s, over the 1.000s limit");
            EXPECT_EQ(w.log.back(), "tap 4294967294");
        }
    }
}

TEST(EventTaps, EveryChangeOfATapsStateIsInTheTranscript) {
    TapWorld w;
    w.addTap("tap");
    // A new tap is already enabled, so this changes nothing and leaves no line: the four calls
    // give three lines.
    w.desktop.events().enableTap(w.taps[0], true);
    w.desktop.events().disableTapsByUserInput();
    w.desktop.events().enableTap(w.taps[0], true);
    w.desktop.events().enableTap(w.taps[0], false);
    std::vector<std::string> lines;
    // Leaves out the first 13 characters of each formatted line, so the comparison starts at the
    // kind of effect. A shorter line would make substr throw.
    for (const auto& effect : w.desktop.effects().all()) lines.push_back(sim::formatEffect(effect).substr(13));
    EXPECT_EQ(lines, (std::vector<std::string>{"tap-off    tap 1  (secure text entry)", "tap-on     tap 1",
                                               "tap-off    tap 1  (by its process)"}));
}

TEST(EventTaps, ASourceOnTheRunLoopKeepsItsTapUntilItIsInvalidated) {
    TapWorld w;
    w.addTap("kept");
    // Only the tap and source references go; the recorders stay, because the callback still reads
    // its own.
    w.taps.clear();
    w.sources.clear();  // the run loop still holds the source, and the source its tap
    EXPECT_EQ(w.desktop.events().tapCount(), 1u);
    w.type("a");
    EXPECT_EQ(w.log, (std::vector<std::string>{"kept 10", "kept 11"}));
    // Letting go of the test's references has neither invalidated nor released the tap.
    EXPECT_TRUE(w.desktop.events().tapTeardown().empty());
}

TEST(EventTaps, AnInvalidatedTapSeesNothingAndNoNotice) {
    TapWorld w;
    w.addTap("gone");
    w.desktop.events().invalidateTap(w.taps[0]);
    // A live tap would be turned off by this; the invalidated one must not even be told.
    w.desktop.events().disableTapsByUserInput();
    w.type("a");
    // Gives a notice still waiting the chance to arrive before the log is checked for being empty.
    w.desktop.runDue();
    EXPECT_TRUE(w.log.empty());
    EXPECT_EQ(w.desktop.events().typedKeys().size(), 1u);
    using Step = sim::TapTeardownStep;
    // Invalidation is the only step recorded: w.taps still holds its reference, and no release
    // follows.
    EXPECT_EQ(w.desktop.events().tapTeardown(), (std::vector<Step>{{Step::Kind::invalidated, true, true}}));
}

// The owner tears down whatever it holds, in its order, and nothing when it holds nothing.
TEST(EventTapOwner, TearsDownInOrderFromEachState) {
    using Step = sim::TapTeardownStep;
    // Invalidation must come before release. The steps are the same with or without a run-loop
    // source, since both cases have a tap to take down.
    const std::vector<Step> ordered{{Step::Kind::invalidated, false, true}, {Step::Kind::released, false, true}};
    struct Case {
        const char* name;
        bool failTap;
        bool failSource;
        std::vector<Step> teardown;
    };
    for (const auto& c : {Case{"installed", false, false, ordered}, Case{"tap without source", false, true, ordered},
                          Case{"no tap", true, false, {}}}) {
        TapWorld w;
        std::vector<std::string> log;
        // Declared outside the inner block so that it outlives the owner, whose tap points to it.
        Recorder recorder{"owned", &log, {}, false, &w.desktop};
        {
            platform::EventTapOwner owner;
            // Each failure is armed before create, so it hits the owner's own tap or source.
            if (c.failTap) w.desktop.events().failNextTapCreation();
            if (c.failSource) w.desktop.events().failNextRunLoopSource();
            bool created = owner.create(0, 0, 0, 3072, &record, &recorder);
            // Create reports on the tap alone: it is true even when the source failed, and only
            // addToRunLoop then gives false.
            EXPECT_EQ(created, !c.failTap) << c.name;
            EXPECT_EQ(owner.addToRunLoop(w.desktop.runLoops().main(), platform::RunLoopMode::defaultMode),
                      !c.failTap && !c.failSource)
                << c.name;
            w.type("a");
            // Two entries are the key-down and key-up of one stroke; without a tap or a source
            // there are none.
            EXPECT_EQ(log.size(), c.failTap || c.failSource ? 0u : 2u) << c.name;
        }
        // The owner went out of scope just above, so its destructor has done the teardown by now.
        EXPECT_EQ(w.desktop.events().tapTeardown(), c.teardown) << c.name;
        EXPECT_EQ(w.desktop.events().tapCount(), 0u) << c.name;
        // Removes the entries of the first stroke, so that anything logged by the second would
        // come from a tap that outlived its owner.
        log.clear();
        w.type("b");
        EXPECT_TRUE(log.empty()) << c.name;
    }
}

}  // namespace

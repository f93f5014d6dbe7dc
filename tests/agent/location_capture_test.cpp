// Location capture: the current location appended to the list in use, then the companion told.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sim/SimAccessibility.h"
#include "Sim/SimEvents.h"
#include "Sim/SimNotifications.h"
#include "Sim/SimUserDefaults.h"
#include "Sim/SimWorkspace.h"
#include "Store/PreferencesFile.h"
#include "VanekeyAgent/QXSharedSettings.h"
#include "VanekeyAgent/QXUIFocusManager.h"
#include "support/AgentHarness.h"
#include "support/TestFiles.h"

namespace {

using platform::Array;
using platform::Dictionary;
using platform::Value;
using testing_support::AgentHarness;

constexpr std::string_view kDirectKey = "arrOfLocationInfoPro";
constexpr std::string_view kStoreKey = "arrOfLocationInfoInAppPurchase";
constexpr std::string_view kPosted = "AddLocationInfoByVanekeyAgent";

// Values are compared as text, so a failed check prints both sides in readable form, and a missing
// key shows as "absent" instead of being dereferenced.
std::string shown(const std::optional<Value>& value) { return value ? platform::describe(*value) : "absent"; }

// Without an input the InputID key is left out altogether, not stored empty. Name is the same for
// all records, so they differ by bundle, title and input only.
Value record(std::string_view bundle, std::string_view title, std::optional<std::string_view> input = {}) {
    Dictionary entries{{"BundleIdentifier", Value(bundle)}, {"Name", Value("App")}, {"AXTitle", Value(title)}};
    if (input) entries.emplace("InputID", Value(*input));
    return Value(std::move(entries));
}

// The list is taken by value, so the caller's copy stays as it was and can still serve as the
// "before" state.
Array appended(Array list, const Value& last) {
    list.push_back(last);
    return list;
}

// A desktop with the direct edition of the companion running, TextEdit frontmost with a
// focused text area, and the companion's own view of the shared suite.
struct CaptureDesk {
    AgentHarness h;
    store::PreferencesFile companion{store::suiteFilePath(h.desktop.home(), QXSharedSettings::suiteName)};
    platform::ProcessId companionPid = h.launchCompanion();
    platform::ProcessId textEdit = 0;
    // What a capture of the text area appends.
    Value captured{Dictionary{}};
    // The list as the file held it whenever the notification was posted.
    std::vector<std::optional<Value>> listAtPost;
    std::string_view watchedKey = kDirectKey;

    CaptureDesk() {
        h.desktop.accessibility().setTrusted(true);
        textEdit = h.desktop.workspace().launch(sim::AppSpec{"com.apple.TextEdit", "TextEdit", {}, true});
        h.desktop.accessibility().setFocusedElement(
            textEdit, h.desktop.accessibility().makeElement(sim::ElementSpec{{
                          {"AXRole", platform::AttributeValue{std::string("AXTextArea")}},
                          {"AXRoleDescription", platform::AttributeValue{std::string("text entry area")}},
                          {"AXIdentifier", platform::AttributeValue{std::string("First Text View")}},
                      }}));
        LocationInfo info;
        info.axIdentifier = "First Text View";
        info.axRole = "AXTextArea";
        info.axRoleDescription = "text entry area";
        info.bundleIdentifier = "com.apple.TextEdit";
        info.name = "TextEdit";
        captured = Value(info.toRecord());
        // The notification effect is recorded at the post: what the file holds then is what a
        // companion reading on arrival finds.
        h.desktop.effects().setListener([this](const sim::Effect& effect) {
            if (effect.kind == sim::EffectKind::notificationPosted && effect.subject == kPosted) {
                store::PreferencesFile reader{companion.path()};
                listAtPost.push_back(stored(reader, watchedKey));
            }
        });
    }

    static std::optional<Value> stored(store::PreferencesFile& file, std::string_view key) {
        auto content = file.read();
        const Value* value = platform::find(*content.values, key);
        return value ? std::optional<Value>(*value) : std::nullopt;
    }
    std::optional<Value> stored(std::string_view key = kDirectKey) { return stored(companion, key); }
    void store(std::string_view key, Value value) {
        ASSERT_EQ(companion.merge({{std::string(key), std::move(value)}}), store::WriteResult::written);
    }
    std::size_t posts() { return h.desktop.effects().count(sim::EffectKind::notificationPosted, kPosted); }
    // A capture as a click makes it: the write runs on the preferences queue, the notification
    // after it on the main queue.
    void capture() {
        QXUIFocusManager::saveCurrentLocation();
        h.desktop.runDue();
    }
    std::vector<std::string> logLines() {
        std::vector<std::string> out;
        for (const auto& effect : h.desktop.effects().ofKind(sim::EffectKind::systemLog)) out.push_back(effect.subject);
        return out;
    }
    std::string fileBytes() const { return testing_support::readBytes(companion.path()); }
};

// One capture is followed through all its visible results: the list in the file, the single
// notification, the list as it stood at that post, and an empty log.
TEST(Capture, AppendsOneRecordAtTheEndAndPostsOnceTheListIsWritten) {
    CaptureDesk d;
    const Array before{record("com.apple.Notes", "Body", "com.apple.keylayout.ABC")};
    d.store(kDirectKey, Value(before));

    d.capture();

    const Value expected(appended(before, d.captured));
    EXPECT_EQ(shown(d.stored()), shown(expected));
    ASSERT_EQ(d.posts(), 1u);
    ASSERT_EQ(d.listAtPost.size(), 1u);
    EXPECT_EQ(shown(d.listAtPost[0]), shown(expected));
    const auto& posted = d.h.desktop.notifications().postedByAgent().back();
    // The notification carries no object and no user info. The new record is not in it, so a
    // receiver has to read the list from the file, and the write must come first.
    EXPECT_EQ(posted.notification.object, std::nullopt);
    EXPECT_EQ(posted.notification.userInfo, nullptr);
    EXPECT_TRUE(posted.deliverImmediately);
    EXPECT_TRUE(d.logLines().empty());
}

TEST(Capture, TheWriteIsMadeOffTheCallersThreadAndTheNotificationFollowsIt) {
    CaptureDesk d;
    const Array before{record("com.apple.Notes", "Body", "com.apple.keylayout.ABC")};
    d.store(kDirectKey, Value(before));
    const std::string bytes = d.fileBytes();

    // The write and the post are only queued here, so nothing may have changed until runDue() lets
    // the queues work.
    QXUIFocusManager::saveCurrentLocation();
    // The click's own task has written nothing and told no one.
    EXPECT_EQ(d.fileBytes(), bytes);
    EXPECT_EQ(d.posts(), 0u);
    d.h.desktop.runDue();
    ASSERT_EQ(d.posts(), 1u);
    ASSERT_EQ(d.listAtPost.size(), 1u);
    EXPECT_EQ(shown(d.listAtPost[0]), shown(Value(appended(before, d.captured))));
}

// A missing key counts as an empty list, so the first two cases both end with one record. In the
// last case the six elements, five of them not proper records, become seven: none is dropped,
// mended or moved.
TEST(Capture, AppendsToWhatTheKeyHoldsKeepingEveryElement) {
    struct Case {
        const char* name;
        std::optional<Array> before;  // absent: the key holds nothing
    };
    const Case cases[] = {
        {"no list yet", std::nullopt},
        {"an empty list", Array{}},
        {"two records", Array{record("com.apple.Notes", "Body", "com.apple.keylayout.ABC"),
                              record("com.apple.Safari", "Address", std::nullopt)}},
        {"elements of other shapes",
         Array{Value("not a record"), Value(42), Value(Dictionary{{"AXTitle", Value(3)}}), Value(Dictionary{}),
               Value(Array{Value("nested")}), record("com.apple.Notes", "Body", "com.apple.keylayout.ABC")}},
    };
    for (const auto& c : cases) {
        // Each case has a desktop and a home of its own, so a list left by one case cannot reach
        // the next.
        CaptureDesk d;
        if (c.before) d.store(kDirectKey, Value(*c.before));
        d.capture();
        EXPECT_EQ(shown(d.stored()), shown(Value(appended(c.before.value_or(Array{}), d.captured)))) << c.name;
        EXPECT_EQ(d.posts(), 1u) << c.name;
    }
}

TEST(Capture, GoesToTheListOfTheEditionInUse) {
    struct Case {
        const char* name;
        std::vector<std::string> editions;
        std::string_view used;
        std::string_view unused;
    };
    // With both editions running, the store edition's list is used, and the direct edition's key
    // must stay absent rather than get a second copy.
    const Case cases[] = {
        {"direct edition", {"cn.tarnwick.VanekeyPlus"}, kDirectKey, kStoreKey},
        {"store edition", {"com.tarnwick.vanekey"}, kStoreKey, kDirectKey},
        {"both editions", {"cn.tarnwick.VanekeyPlus", "com.tarnwick.vanekey"}, kStoreKey, kDirectKey},
    };
    for (const auto& c : cases) {
        CaptureDesk d;
        // The desk starts with the direct edition running. It has to quit first, or the store case
        // would really be a case of both editions.
        d.h.desktop.workspace().quit(d.companionPid);
        for (const auto& edition : c.editions) d.h.launchCompanion(edition);
        d.capture();
        EXPECT_EQ(shown(d.stored(c.used)), shown(Value(Array{d.captured}))) << c.name;
        EXPECT_EQ(d.stored(c.unused), std::nullopt) << c.name;
        EXPECT_EQ(d.posts(), 1u) << c.name;
    }
}

// Captures are not compared with what is already there: a repeated location is stored again and
// posted again.
TEST(Capture, TheSameElementTwiceGivesTwoEqualRecords) {
    CaptureDesk d;
    d.capture();
    d.capture();
    EXPECT_EQ(shown(d.stored()), shown(Value(Array{d.captured, d.captured})));
    EXPECT_EQ(d.posts(), 2u);
}

// These are quiet refusals: no write, no notification and no log line either. A value of the wrong
// type, tested further down, is refused with a log line instead.
TEST(Capture, StoresAndPostsNothingWithoutACompanionStoreOrDescription) {
    struct Case {
        const char* name;
        // This is a plain function pointer, so the lambdas below can capture nothing and reach the
        // desk through their argument only.
        void (*arrange)(CaptureDesk&);
    };
    const Case cases[] = {
        {"the excluded application frontmost",
         [](CaptureDesk& d) {
             d.h.desktop.workspace().launch(sim::AppSpec{"cn.tarnwick.Plumtide", "Plumtide", {}, true});
         }},
        {"a frontmost application without a bundle identifier",
         [](CaptureDesk& d) {
             d.h.desktop.workspace().launch(sim::AppSpec{std::nullopt, "Helper", {}, true});
         }},
        {"no frontmost application", [](CaptureDesk& d) { d.h.desktop.workspace().deactivateAll(); }},
        {"the companion not running", [](CaptureDesk& d) { d.h.desktop.workspace().quit(d.companionPid); }},
        {"a suite the agent may not open",
         [](CaptureDesk& d) { d.h.desktop.userDefaults().setSuiteOpenable(QXSharedSettings::suiteName, false); }},
    };
    for (const auto& c : cases) {
        CaptureDesk d;
        d.store(kDirectKey, Value(Array{record("com.apple.Notes", "Body", "com.apple.keylayout.ABC")}));
        c.arrange(d);
        // The bytes are taken after the arrangement, so only what the capture itself does can make
        // a difference.
        const std::string bytes = d.fileBytes();
        d.capture();
        // Flushing brings out a change that is still held in memory; without it the file could
        // look untouched although a write was pending.
        d.h.desktop.userDefaults().flushAll();
        EXPECT_EQ(d.fileBytes(), bytes) << c.name;
        EXPECT_EQ(d.posts(), 0u) << c.name;
        EXPECT_TRUE(d.logLines().empty()) << c.name;
    }
}

// The bundle identifier is what a capture cannot do without. The accessibility fields may all be
// missing, and a missing application name becomes "Unknown App"; the record is stored and posted
// all the same. The last case starts a second TextEdit that has neither a name nor a focused
// element.
TEST(Capture, WithoutFocusOrTrustTheRecordStillNamesTheApplication) {
    struct Case {
        const char* name;
        void (*arrange)(CaptureDesk&);
        const char* storedName;
    };
    const Case cases[] = {
        {"no focused element",
         [](CaptureDesk& d) { d.h.desktop.accessibility().setFocusedElement(d.textEdit, nullptr); }, "TextEdit"},
        {"no accessibility trust", [](CaptureDesk& d) { d.h.desktop.accessibility().setTrusted(false); }, "TextEdit"},
        {"no localised name and no focus",
         [](CaptureDesk& d) {
             d.h.desktop.workspace().launch(sim::AppSpec{"com.apple.TextEdit", {}, {}, true});
         },
         "Unknown App"},
    };
    for (const auto& c : cases) {
        CaptureDesk d;
        c.arrange(d);
        d.capture();
        LocationInfo bare;
        bare.bundleIdentifier = "com.apple.TextEdit";
        bare.name = c.storedName;
        EXPECT_EQ(shown(d.stored()), shown(Value(Array{Value(bare.toRecord())}))) << c.name;
        EXPECT_EQ(d.posts(), 1u) << c.name;
    }
}

// A value of the wrong type is not treated like a missing key, not even the Boolean false:
// replacing it with a new list would destroy what is there. The string case holds the key's own
// name, which must not pass for a list.
TEST(Capture, LeavesAValueThatIsNotAListUntouchedAndSaysWhy) {
    const std::pair<const char*, Value> values[] = {
        {"string", Value("arrOfLocationInfoPro")},
        {"dictionary", Value(Dictionary{{"0", record("com.apple.Notes", "Body")}})},
        {"integer", Value(7)},
        {"Boolean", Value(false)},
    };
    for (const auto& [name, value] : values) {
        CaptureDesk d;
        d.store(kDirectKey, value);
        const std::string bytes = d.fileBytes();
        d.capture();
        d.h.desktop.userDefaults().flushAll();
        EXPECT_EQ(d.fileBytes(), bytes) << name;
        EXPECT_EQ(d.posts(), 0u) << name;
        // The whole log is compared, so the reason must be given exactly once and with the key in
        // it.
        EXPECT_EQ(
            d.logLines(),
            std::vector<std::string>{"Location list under arrOfLocationInfoPro is not a list; not adding the location"})
            << name;
    }
}

TEST(Capture, AFailedWritePostsNothing) {
    CaptureDesk d;
    // A file the store cannot parse is never overwritten, so the write fails.
    std::filesystem::create_directories(d.companion.path().parent_path());
    testing_support::writeBytes(d.companion.path(), "not a property list");
    d.capture();
    EXPECT_EQ(d.fileBytes(), "not a property list");
    EXPECT_EQ(d.posts(), 0u);
    // The log may hold other lines about the failed write, but it must not blame the type of the
    // value: the file could not be read at all, which is a different failure.
    for (const auto& line : d.logLines()) EXPECT_EQ(line.find("is not a list"), std::string::npos) << line;
}

// Off the main thread a capture waits for another process's lock: a companion's long write
// only delays the record, and only a lock held past the bound loses it, said in one line.
TEST(Capture, WaitsForALockHeldByAnotherProcessForABoundedTime) {
    struct Case {
        const char* name;
        std::optional<platform::Duration> heldFor;  // none: never let go
    };
    const Case cases[] = {{"a companion's write of half a second", platform::seconds(0.45)},
                          {"held almost to the bound", platform::seconds(4.9)},
                          {"a companion stopped mid-write", std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureDesk d;
        const Array before{record("com.apple.Notes", "Body", "com.apple.keylayout.ABC")};
        d.store(kDirectKey, Value(before));
        const std::string bytes = d.fileBytes();
        std::filesystem::path lockPath = d.companion.path();
        lockPath += ".lock";
        const int held = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);

        d.capture();
        d.h.desktop.runFor(c.heldFor.value_or(platform::seconds(6)));
        EXPECT_EQ(d.posts(), 0u);
        EXPECT_EQ(d.fileBytes(), bytes);
        ::close(held);
        d.h.desktop.runFor(platform::seconds(0.1));
        if (c.heldFor) {
            EXPECT_EQ(d.posts(), 1u);
            EXPECT_EQ(shown(d.stored()), shown(Value(appended(before, d.captured))));
            EXPECT_TRUE(d.logLines().empty());
            continue;
        }
        EXPECT_EQ(d.posts(), 0u);
        EXPECT_EQ(d.fileBytes(), bytes);
        ASSERT_EQ(d.logLines().size(), 1u);
        EXPECT_NE(d.logLines()[0].find("could not be written: another process has held its lock for over 5 s"),
                  std::string::npos)
            << d.logLines()[0];
        // The next capture finds the lock free.
        d.capture();
        EXPECT_EQ(d.posts(), 1u);
        EXPECT_EQ(shown(d.stored()), shown(Value(appended(before, d.captured))));
    }
}

// The list goes from [first] to [first, second] by the companion, then gains the captured record,
// then third, then the captured record again. An agent that appended to the copy it had read would
// write [first, captured] and lose second.
TEST(Capture, KeepsWhatTheCompanionWroteSinceTheAgentLastRead) {
    CaptureDesk d;
    const Value first = record("com.apple.Notes", "Body", "com.apple.keylayout.ABC");
    const Value second = record("com.apple.Safari", "Address", "com.apple.keylayout.ABC");
    const Value third = record("com.apple.Mail", "Subject", std::nullopt);
    d.store(kDirectKey, Value(Array{first}));
    // The agent has read the list (as every click does), so it holds a copy of the old one.
    auto settings = QXSharedSettings::open();
    ASSERT_NE(settings, nullptr);
    // This read is the point of the set-up: it gives the agent its copy of the list before the
    // companion changes the file.
    ASSERT_NE(QXSharedSettings::locationList(*settings, kDirectKey), nullptr);

    d.store(kDirectKey, Value(Array{first, second}));
    d.capture();
    // The companion appends its own record to the list as it now stands.
    auto current = d.stored();
    // The list is dereferenced twice in the next statement, so the test stops here if the first
    // capture left none.
    ASSERT_TRUE(current && current->asArray());
    d.store(kDirectKey, Value(appended(*current->asArray(), third)));
    d.capture();

    EXPECT_EQ(shown(d.stored()), shown(Value(Array{first, second, d.captured, third, d.captured})));
    EXPECT_EQ(d.posts(), 2u);
    // Each notification found its own record at the end of what the companion had written.
    ASSERT_EQ(d.listAtPost.size(), 2u);
    EXPECT_EQ(shown(d.listAtPost[0]), shown(Value(Array{first, second, d.captured})));
}

TEST(CaptureByClick, AnFnReleaseInSetUpModeCapturesAndNothingElseDoes) {
    CaptureDesk d;
    auto agent = d.h.launchAgent();
    d.h.desktop.runDue();
    auto& events = d.h.desktop.events();
    auto& center = d.h.desktop.notifications();

    struct Step {
        // The steps run on one agent and records is a running total. The mode lasts from step to
        // step, so the two Fn-clicks with no notification before them still count as made in
        // set-up mode.
        const char* name;
        const char* notification;  // posted by the companion first, if any
        bool withFn;
        std::size_t records;
    };
    const Step steps[] = {
        {"Fn-click before set-up mode", nullptr, true, 0},
        {"plain click in set-up mode", "StartSetUpSwitchInputByLocation", false, 0},
        {"Fn-click in set-up mode", nullptr, true, 1},
        {"another Fn-click in set-up mode", nullptr, true, 2},
        {"Fn-click after set-up mode", "StopSetUpSwitchInputByLocation", true, 2},
    };
    for (const auto& step : steps) {
        if (step.notification) {
            center.postFromOtherProcess(step.notification);
            d.h.desktop.runDue();
        }
        events.click(step.withFn);
        // The time run covers work the click may delay, so a capture that came late would show in
        // the step that caused it.
        d.h.desktop.runFor(platform::seconds(1));
        auto list = d.stored();
        // No list at all counts as zero records, which is the state until the first capture
        // creates one.
        std::size_t records = list && list->asArray() ? list->asArray()->size() : 0;
        EXPECT_EQ(records, step.records) << step.name;
        // The number of posts must match the number of records at every step, so there is no
        // notification without a record and no record without a notification.
        EXPECT_EQ(d.posts(), step.records) << step.name;
    }
    EXPECT_EQ(shown(d.stored()), shown(Value(Array{d.captured, d.captured})));
    ASSERT_EQ(d.listAtPost.size(), 2u);
    EXPECT_EQ(shown(d.listAtPost[0]), shown(Value(Array{d.captured})));
    // The captures and the end of set-up mode must leave the agent running; only then do the
    // counts above describe a working agent.
    EXPECT_TRUE(d.h.desktop.isAgentRunning());
}

}  // namespace

// The picture of a run: what the runner records for it, and the file it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Scenario/Scenario.h"
#include "Scenario/ScenarioTimeline.h"
#include "support/ChildProcess.h"
#include "support/ScenarioRun.h"
#include "support/TestFiles.h"

namespace {

namespace fs = std::filesystem;
using Kind = sim::Timeline::Mark::Kind;

double secondsOf(platform::Time time) { return std::chrono::duration<double>(time.sinceOrigin).count(); }

// A forced comma whose answer comes too late (the tap goes off and on), a second forced key
// whose restore follows 10 ms after its key-up, a click, and the permission window.
constexpr const char* kRun =
    "app launch com.apple.TextEdit --name TextEdit --front\ncompanion launch\n"
    "input install com.apple.keylayout.ABC\ninput install com.apple.inputmethod.SCIM.ITABC\n"
    "input select com.apple.inputmethod.SCIM.ITABC\ncompanion force-english com.apple.TextEdit on\n"
    "accessibility grant\nagent launch\nbusy main 1.5s\nkey press ,\nwait 2s\nkey press .\nwait 1s\n"
    "click --fn\naccessibility withdraw\nwait 7s\n";

TEST(ScenarioTimeline, TheRunnerRecordsSourcesKeysClicksTapsAndWindows) {
    sim::Timeline timeline;
    auto outcome = testing_support::runWithRunner([&](sim::ScenarioRunner& runner) {
        int status = runner.runText(kRun, "test.scenario");
        timeline = runner.timeline();
        return status;
    });
    ASSERT_EQ(outcome.status, 0) << outcome.errors << outcome.transcript;

    std::vector<std::string> sources;
    for (const auto& source : timeline.sources) sources.push_back(source.identifier);
    // One entry per change, the first at the start; the user's own selection counts too. Each
    // forced key selects ABC and gets Pinyin back, the one whose tap went off included.
    const std::string pinyin = "com.apple.inputmethod.SCIM.ITABC", abc = "com.apple.keylayout.ABC";
    EXPECT_EQ(sources, (std::vector<std::string>{pinyin, abc, pinyin, abc, pinyin}));
    EXPECT_EQ(secondsOf(timeline.sources.front().time), 0.0);

    auto count = [&](Kind kind) {
        return std::count_if(timeline.marks.begin(), timeline.marks.end(),
                             [&](const sim::Timeline::Mark& m) { return m.kind == kind; });
    };
    EXPECT_EQ(count(Kind::key), 2);
    EXPECT_EQ(count(Kind::keyUp), 2);
    // What the picture is for: the input source back 10 ms after the forced key came up.
    auto lastUp = std::find_if(timeline.marks.rbegin(), timeline.marks.rend(),
                               [](const sim::Timeline::Mark& m) { return m.kind == Kind::keyUp; });
    ASSERT_NE(lastUp, timeline.marks.rend());
    EXPECT_NEAR(secondsOf(timeline.sources.back().time) - secondsOf(lastUp->time), 0.01, 1e-9);
    EXPECT_EQ(count(Kind::tapOff), 1);
    EXPECT_EQ(count(Kind::tapOn), 1);
    EXPECT_EQ(count(Kind::click), 1);
    EXPECT_GE(count(Kind::windowShown), 1);
    auto click = std::find_if(timeline.marks.begin(), timeline.marks.end(),
                              [](const sim::Timeline::Mark& m) { return m.kind == Kind::click; });
    EXPECT_EQ(click->label, "Fn-click");
    EXPECT_GE(secondsOf(timeline.end), 10.0) << "the end is the run's end";
}

TEST(ScenarioTimeline, ThePictureIsAPngOrTheReasonWhyNot) {
    testing_support::ScratchFolder scratch("timeline");
    sim::Timeline timeline;
    timeline.sourceAt(platform::Time{}, "com.apple.keylayout.ABC");
    timeline.sourceAt(platform::Time{} + platform::seconds(1), "com.apple.keylayout.ABC");  // no change: no entry
    timeline.sourceAt(platform::Time{} + platform::seconds(1.01), "");
    timeline.marks.push_back({platform::Time{} + platform::seconds(1), Kind::key, "\",\""});
    timeline.end = platform::Time{} + platform::seconds(3600);
    ASSERT_EQ(timeline.sources.size(), 2u);

    std::string error;
    const fs::path file = scratch.path() / "made" / "run.png";
    ASSERT_TRUE(sim::writeTimeline(timeline, file, error)) << error;
    auto bytes = testing_support::readBytes(file);
    ASSERT_GT(bytes.size(), 24u);
    EXPECT_EQ(bytes.substr(1, 3), "PNG");
    auto dimension = [&](std::size_t at) {
        return (static_cast<unsigned char>(bytes[at]) << 24) | (static_cast<unsigned char>(bytes[at + 1]) << 16) |
               (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
    };
    // An hour of idle time is a short break, not a picture an hour wide.
    EXPECT_LT(dimension(16), 2000) << "width";
    EXPECT_GT(dimension(20), 100) << "height";

    testing_support::writeBytes(scratch.path() / "file", "x");
    EXPECT_FALSE(sim::writeTimeline(timeline, scratch.path() / "file" / "run.png", error));
    EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
}

// A run that ends in a long wait, with a permission window every few seconds of it, Fn-clicks
// on both sides of idle stretches and keys typed just before one: the picture fits in a file, its
// labels keep clear of one another and of the zigzags, and each key and click has its own.
TEST(ScenarioTimeline, LabelsKeepClearAndALongRunFits) {
    constexpr const char* kLong =
        "app launch com.apple.TextEdit --name TextEdit --front\ncompanion launch\n"
        "input install com.apple.keylayout.ABC\ninput install com.apple.inputmethod.SCIM.ITABC\n"
        "input select com.apple.inputmethod.SCIM.ITABC\ncompanion force-english com.apple.TextEdit on\n"
        "accessibility grant\nagent launch\nclick --fn\nwait 1s\nclick --fn\nwait 1s\nkey press ,\nwait 1s\n"
        "type n\nwait 1s\ntype ab,\nclick --fn\naccessibility withdraw\nwait 2h\n";
    sim::Timeline timeline;
    auto outcome = testing_support::runWithRunner([&](sim::ScenarioRunner& runner) {
        int status = runner.runText(kLong, "long.scenario");
        timeline = runner.timeline();
        return status;
    });
    ASSERT_EQ(outcome.status, 0) << outcome.errors << outcome.transcript;

    const auto layout = sim::layoutTimeline(timeline);
    EXPECT_LE(layout.width, 32767);
    for (std::size_t i = 0; i < layout.labels.size(); ++i) {
        const auto& label = layout.labels[i];
        EXPECT_LE(label.box.right, layout.width) << label.text;
        for (const auto& zigzag : layout.zigzags) {
            EXPECT_FALSE(label.box.overlaps(zigzag)) << label.text << " at " << label.box.left;
        }
        for (std::size_t j = i + 1; j < layout.labels.size(); ++j) {
            EXPECT_FALSE(label.box.overlaps(layout.labels[j].box))
                << label.text << " at " << label.box.left << " and " << layout.labels[j].text;
        }
    }
    std::size_t keys = 0;
    for (std::size_t index = 0; index < timeline.marks.size(); ++index) {
        const auto& mark = timeline.marks[index];
        if (mark.kind != Kind::key && mark.kind != Kind::click) continue;
        keys += mark.kind == Kind::key ? 1 : 0;
        bool labelled = std::any_of(layout.labels.begin(), layout.labels.end(),
                                    [&](const sim::TimelineLayout::Label& label) { return label.mark == index; });
        EXPECT_TRUE(labelled) << mark.label << " at " << secondsOf(mark.time);
    }
    EXPECT_EQ(keys, 5u) << "the comma, n, a, b and the comma";

    testing_support::ScratchFolder scratch("timeline");
    std::string error;
    EXPECT_TRUE(sim::writeTimeline(timeline, scratch.path() / "long.png", error)) << error;
}

TEST(ScenarioTimeline, TheProgramDrawsTheRunItWasGiven) {
    testing_support::ScratchFolder scratch("timeline");
    const fs::path picture = scratch.path() / "tour.png";
    testing_support::ChildProcess program(
        {VANEKEY_AGENT_EXECUTABLE, "--scenario", std::string(VANEKEY_EXAMPLES_DIR) + "/tap-limit.scenario",
         "--timeline", picture.string()},
        scratch.path() / "errors.txt");
    program.readToEnd();
    EXPECT_EQ(program.wait(), 0) << testing_support::readBytes(scratch.path() / "errors.txt");
    EXPECT_TRUE(fs::is_regular_file(picture));
    testing_support::ChildProcess refused(
        {VANEKEY_AGENT_EXECUTABLE, "--snapshot", (scratch.path() / "w.png").string(), "--timeline", picture.string()},
        scratch.path() / "errors.txt");
    refused.readToEnd();
    EXPECT_EQ(refused.wait(), 2);
}

}  // namespace

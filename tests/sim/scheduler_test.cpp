// The one scheduler: order, virtual time, queue identity and timers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Dispatch.h"
#include "Platform/RunLoop.h"
#include "Sim/Desktop.h"
#include "Sim/SimDispatch.h"
#include "Sim/SimRunLoops.h"

namespace {

using platform::seconds;

TEST(Scheduler, RunsTasksByDueTimeThenBySubmissionOrder) {
    sim::Desktop desktop;
    std::vector<std::string> order;
    auto main = platform::mainQueue();
    auto background = platform::dispatch().globalQueue(platform::QualityOfService::background);
    platform::Time start = platform::now();
    main->asyncAfter(start + seconds(2), [&] { order.push_back("main at 2s"); });
    background->asyncAfter(start + seconds(1), [&] { order.push_back("background at 1s"); });
    main->async([&] { order.push_back("main now, first"); });
    background->async([&] { order.push_back("background now, second"); });
    main->asyncAfter(start + seconds(1), [&] { order.push_back("main at 1s, after background"); });

    desktop.runFor(seconds(3));

    EXPECT_EQ(order, (std::vector<std::string>{"main now, first", "background now, second", "background at 1s",
                                               "main at 1s, after background", "main at 2s"}));
}

TEST(Scheduler, VirtualTimeJumpsAndStopsAtTheDeadline) {
    sim::Desktop desktop;
    platform::Time start = platform::now();
    platform::Time ranAt{};
    platform::mainQueue()->asyncAfter(start + seconds(6), [&] { ranAt = platform::now(); });

    desktop.runFor(seconds(5.999));
    EXPECT_EQ(ranAt, platform::Time{});
    EXPECT_EQ(platform::now() - start, seconds(5.999));

    desktop.runFor(seconds(1));
    EXPECT_EQ(ranAt - start, seconds(6));
    EXPECT_EQ(platform::now() - start, seconds(6.999));
}

TEST(Scheduler, TasksKnowTheirQueue) {
    sim::Desktop desktop;
    auto& dispatch = platform::dispatch();
    auto serial = dispatch.makeSerialQueue("com.example.serial");
    std::vector<bool> onMain;
    dispatch.mainQueue()->async([&] { onMain.push_back(dispatch.isMainQueue()); });
    serial->async([&] { onMain.push_back(dispatch.isMainQueue()); });
    dispatch.globalQueue(platform::QualityOfService::userInitiated)->async([&] {
        onMain.push_back(dispatch.isMainQueue());
    });
    desktop.runDue();
    EXPECT_EQ(onMain, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(serial->label(), "com.example.serial");
}

TEST(Scheduler, AMainQueueOnlyCallFromAnotherQueueIsCaught) {
    sim::Desktop desktop;
    std::vector<std::string> violations;
    desktop.setViolationHandler([&](std::string_view message) { violations.emplace_back(message); });
    auto queue = platform::dispatch().makeSerialQueue("com.example.worker");
    queue->async([] { platform::application().terminate(nullptr); });
    desktop.runDue();
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_NE(violations[0].find("NSApplication terminate:"), std::string::npos);
    EXPECT_NE(violations[0].find("com.example.worker"), std::string::npos);
}

TEST(Scheduler, ASleepBlocksItsQueueAndMovesTimeOn) {
    sim::Desktop desktop;
    platform::Time start = platform::now();
    std::vector<std::pair<std::string, platform::Duration>> runs;
    auto main = platform::mainQueue();
    main->async([&] {
        desktop.scheduler().sleepFor(seconds(2));
        runs.emplace_back("sleeper", platform::now() - start);
    });
    main->asyncAfter(start + seconds(1), [&] { runs.emplace_back("due at 1s", platform::now() - start); });
    desktop.runFor(seconds(3));
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0], std::make_pair(std::string("sleeper"), platform::Duration(seconds(2))));
    // It came due during the sleep and ran as soon as the queue was free again.
    EXPECT_EQ(runs[1], std::make_pair(std::string("due at 1s"), platform::Duration(seconds(2))));
}

TEST(TimerSource, FiresAtOnceThenEveryIntervalUntilCancelled) {
    sim::Desktop desktop;
    auto& dispatch = platform::dispatch();
    platform::Time start = dispatch.now();
    std::vector<platform::Duration> fires;
    auto timer = dispatch.makeTimerSource(dispatch.globalQueue(platform::QualityOfService::background));
    timer->schedule(start, seconds(5), platform::Duration::zero());
    timer->setEventHandler([&] { fires.push_back(dispatch.now() - start); });
    desktop.runFor(seconds(20));
    EXPECT_TRUE(fires.empty()) << "a source fires only once resumed";

    start = dispatch.now();
    timer->schedule(start, seconds(5), platform::Duration::zero());
    timer->resume();
    desktop.runFor(seconds(11));
    timer->cancel();
    desktop.runFor(seconds(20));
    EXPECT_EQ(fires, (std::vector<platform::Duration>{seconds(0), seconds(5), seconds(10)}));
    EXPECT_EQ(desktop.dispatch().activeTimerCount(), 0u);
}

TEST(TimerSource, AHandlerCanCancelItsOwnSource) {
    sim::Desktop desktop;
    auto& dispatch = platform::dispatch();
    int fires = 0;
    auto timer = dispatch.makeTimerSource(dispatch.makeSerialQueue("com.example.timer"));
    timer->schedule(dispatch.now(), seconds(1), platform::Duration::zero());
    std::weak_ptr<platform::TimerSource> weak = timer;
    timer->setEventHandler([&fires, weak] {
        if (++fires == 2) weak.lock()->cancel();
    });
    timer->resume();
    desktop.runFor(seconds(10));
    EXPECT_EQ(fires, 2);
}

TEST(TimerSource, MissedFiresCoalesceIntoOne) {
    sim::Desktop desktop;
    auto& dispatch = platform::dispatch();
    platform::Time start = dispatch.now();
    std::vector<platform::Duration> fires;
    auto timer = dispatch.makeTimerSource(dispatch.mainQueue());
    timer->schedule(start + seconds(1), seconds(1), platform::Duration::zero());
    timer->setEventHandler([&] { fires.push_back(dispatch.now() - start); });
    timer->resume();
    dispatch.mainQueue()->async([&] { desktop.scheduler().sleepFor(seconds(3.5)); });
    desktop.runFor(seconds(5.5));
    EXPECT_EQ(fires, (std::vector<platform::Duration>{seconds(3.5), seconds(4), seconds(5)}));
}

TEST(RunLoopTimer, RepeatsOnTheMainRunLoopUntilInvalidated) {
    sim::Desktop desktop;
    platform::Time start = platform::now();
    std::vector<platform::Duration> fires;
    auto timer =
        platform::runLoops().mainRunLoop().scheduleRepeatingTimer(seconds(1), [&](platform::RunLoopTimer& self) {
            fires.push_back(platform::now() - start);
            EXPECT_TRUE(platform::dispatch().isMainQueue());
            if (fires.size() == 3) self.invalidate();
        });
    desktop.runFor(seconds(10));
    EXPECT_EQ(fires, (std::vector<platform::Duration>{seconds(1), seconds(2), seconds(3)}));
    EXPECT_FALSE(timer->isValid());
}

TEST(RunLoopTimer, ABackgroundQueuesRunLoopNeverRunsItsTimers) {
    sim::Desktop desktop;
    int fires = 0;
    platform::RunLoopTimerRef timer;
    platform::dispatch().makeSerialQueue("com.example.worker")->async([&] {
        auto& loop = platform::runLoops().currentRunLoop();
        EXPECT_FALSE(loop.isMain());
        timer = loop.scheduleRepeatingTimer(seconds(1), [&](platform::RunLoopTimer&) { ++fires; });
    });
    desktop.runFor(seconds(10));
    EXPECT_EQ(fires, 0);
    EXPECT_TRUE(timer->isValid());
}

}  // namespace

// The one scheduler: order, virtual time, queue identity and timers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Application.h"
#include "Platform/Dispatch.h"
#include "Platform/RunLoop.h"
#include "Platform/System.h"
#include "Sim/Desktop.h"
#include "Sim/SimDispatch.h"
#include "Sim/SimRunLoops.h"

namespace {

using platform::seconds;

// Submission order here differs from due order, so the expected list can only come from sorting by
// due time first (0s, 0s, 1s, 1s, 2s) and by submission within a tie.
TEST(Scheduler, RunsTasksByDueTimeThenBySubmissionOrder) {
    sim::Desktop desktop;
    std::vector<std::string> order;
    auto main = platform::mainQueue();
    auto background = platform::dispatch().globalQueue(platform::QualityOfService::background);
    platform::Time start = platform::now();
    main->asyncAfter(start + seconds(2), [&] { order.push_back("main at 2s"); });
    // Shares its due time with the last main-queue task but sits on another queue. It was
    // submitted earlier, so it runs first: ties are settled across queues, not queue by queue.
    background->asyncAfter(start + seconds(1), [&] { order.push_back("background at 1s"); });
    main->async([&] { order.push_back("main now, first"); });
    background->async([&] { order.push_back("background now, second"); });
    main->asyncAfter(start + seconds(1), [&] { order.push_back("main at 1s, after background"); });

    desktop.runFor(seconds(3));

    EXPECT_EQ(order, (std::vector<std::string>{"main now, first", "background now, second", "background at 1s",
                                               "main at 1s, after background", "main at 2s"}));
}

// In real time another process's queue (the preferences daemon) runs beside the agent's, as
// the other process would: a task there and a main-queue task each see the other running, and
// what it posts to the main queue runs while the desktop waits for its deadline.
TEST(Scheduler, InRealTimeAnotherProcessesQueueRunsBesideTheMainQueue) {
    sim::DesktopOptions options;
    options.clock = sim::ClockKind::realClock;
    sim::Desktop desktop(options);
    auto& scheduler = desktop.scheduler();
    const auto other = std::make_shared<const sim::QueueIdentity>(sim::QueueIdentity{0, "other", true, false, true});
    std::atomic<bool> isMainRunning{false};
    std::atomic<bool> isOtherRunning{false};
    bool mainSawOther = false;
    bool otherSawMain = false;
    bool ranOnMain = false;
    auto waitFor = [](const std::atomic<bool>& flag) {
        for (int wait = 0; wait < 2000 && !flag; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return flag.load();
    };
    scheduler.post(other, platform::now(), [&] {
        isOtherRunning = true;
        otherSawMain = waitFor(isMainRunning);
        scheduler.post(desktop.dispatch().mainIdentity(), platform::now(), [&] { ranOnMain = true; });
    });
    platform::mainQueue()->async([&] {
        isMainRunning = true;
        mainSawOther = waitFor(isOtherRunning);
    });
    desktop.runFor(seconds(1));
    EXPECT_TRUE(mainSawOther);
    EXPECT_TRUE(otherSawMain);
    EXPECT_TRUE(ranOnMain);
}

TEST(Scheduler, VirtualTimeJumpsAndStopsAtTheDeadline) {
    sim::Desktop desktop;
    platform::Time start = platform::now();
    // The default Time marks "has not run", which lets the first check tell a waiting task from
    // one that ran too early.
    platform::Time ranAt{};
    platform::mainQueue()->asyncAfter(start + seconds(6), [&] { ranAt = platform::now(); });

    // Stops one millisecond before the due time. The clock must rest at the deadline, 5.999 s, and
    // not skip ahead to the next due task at 6 s.
    desktop.runFor(seconds(5.999));
    EXPECT_EQ(ranAt, platform::Time{});
    EXPECT_EQ(platform::now() - start, seconds(5.999));

    // This window spans 5.999 s to 6.999 s. The task reads 6 s, its own due time, and the clock
    // then goes on to the end of the window.
    desktop.runFor(seconds(1));
    EXPECT_EQ(ranAt - start, seconds(6));
    EXPECT_EQ(platform::now() - start, seconds(6.999));
}

TEST(Scheduler, TasksKnowTheirQueue) {
    sim::Desktop desktop;
    auto& dispatch = platform::dispatch();
    auto serial = dispatch.makeSerialQueue("com.example.serial");
    // The expected values are matched by position, so this relies on tasks that are due together
    // running in the order they were submitted.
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
    // The message arrives as a string_view; emplace_back copies it into a string, so the checks
    // after the run don't depend on the buffer behind the view.
    desktop.setViolationHandler([&](std::string_view message) { violations.emplace_back(message); });
    auto queue = platform::dispatch().makeSerialQueue("com.example.worker");
    // terminate is called when the task runs, not when it is queued, so the handler has to be in
    // place before runDue.
    queue->async([] { platform::application().terminate(nullptr); });
    desktop.runDue();
    // ASSERT rather than EXPECT, because the next lines index violations[0] and an empty vector
    // must end the test here.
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
        // Moves the clock from 0 to 2 s while this task still holds the main queue, past the due
        // time of the task queued below.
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

// What ran when, on which queue: "name@seconds".
struct RunLog {
    std::vector<std::string> entries;
    // Zero point for the entries. Each test builds its log right after its Desktop and before
    // driving it, so the logged times count from that desktop's start.
    platform::Time start = platform::now();
    void add(const std::string& name) {
        entries.push_back(name + "@" + std::to_string(std::chrono::duration<double>(platform::now() - start).count()));
    }
};

// The worker sleeps from 0 to 5 s. Tasks on other queues keep their times of 1 s and 2 s, while
// the worker's own next task has to wait for the sleeper to end.
TEST(Scheduler, ABlockingCallParksOnlyItsQueue) {
    sim::Desktop desktop;
    RunLog log;
    auto& dispatch = platform::dispatch();
    auto worker = dispatch.makeSerialQueue("com.example.worker");
    auto other = dispatch.makeSerialQueue("com.example.other");
    worker->async([&] {
        log.add("worker sleeps");
        platform::system().sleepFor(seconds(5));
        log.add("worker wakes");
    });
    // Due at 0.5 s, but a serial queue runs one task at a time, so it starts when the sleeper
    // finishes and is logged at 5 s.
    worker->asyncAfter(log.start + seconds(0.5), [&] { log.add("worker's next task"); });
    other->asyncAfter(log.start + seconds(1), [&] { log.add("other queue"); });
    dispatch.mainQueue()->asyncAfter(log.start + seconds(2), [&] {
        // Asked while the worker is parked in the middle of its task: the current queue must be
        // that of the running task, not of the parked one.
        EXPECT_TRUE(dispatch.isMainQueue());
        log.add("main");
    });
    desktop.runFor(seconds(6));
    EXPECT_EQ(log.entries, (std::vector<std::string>{"worker sleeps@0.000000", "other queue@1.000000", "main@2.000000",
                                                     "worker wakes@5.000000", "worker's next task@5.000000"}));
}

// Unlike a serial queue, a global queue may have several tasks under way. The second one therefore
// asks at 0 s instead of waiting until 3 s for the first.
TEST(Scheduler, AGlobalQueueStartsAnotherTaskWhileOneIsParked) {
    sim::Desktop desktop;
    RunLog log;
    auto global = platform::dispatch().globalQueue(platform::QualityOfService::userInitiated);
    for (const char* name : {"first", "second"}) {
        // name is captured by value because the loop variable is gone by the time the tasks run;
        // the literal it points to lives on. log outlives the run, so a reference will do.
        global->async([&log, name] {
            log.add(std::string(name) + " asks");
            platform::system().sleepFor(seconds(3));
            log.add(std::string(name) + " answered");
            // Checked after the sleep on purpose: a task that was parked must go on with the queue
            // identity it started with.
            EXPECT_FALSE(platform::dispatch().isMainQueue());
        });
    }
    // Ends at 1 s, inside both sleeps, so both tasks count as parked. The next run ends at 4 s,
    // past their common wake time of 3 s.
    desktop.runFor(seconds(1));
    EXPECT_EQ(desktop.scheduler().parkedCount(), 2u);
    desktop.runFor(seconds(3));
    EXPECT_EQ(log.entries, (std::vector<std::string>{"first asks@0.000000", "second asks@0.000000",
                                                     "first answered@3.000000", "second answered@3.000000"}));
}

TEST(Scheduler, RunsInTheSameOrderEveryTime) {
    // Queues that block and wake in a tangle; threads must not change the order.
    auto run = [] {
        sim::Desktop desktop;
        RunLog log;
        auto& dispatch = platform::dispatch();
        std::vector<platform::QueueRef> queues{dispatch.mainQueue(), dispatch.makeSerialQueue("a"),
                                               dispatch.makeSerialQueue("b"),
                                               dispatch.globalQueue(platform::QualityOfService::background)};
        // Tasks go round the four queues with repeating delays and sleeps. Task 5, for example,
        // lands on "a" (5 % 4 = 1), is due at 0 s (5 % 5 = 0) and sleeps 0.1 s (0.05 * 2).
        for (int i = 0; i < 24; ++i) {
            auto& queue = queues[static_cast<std::size_t>(i) % queues.size()];
            // queue refers to an element of queues. That holds because the vector is not resized
            // and outlives the runFor call in which the tasks run.
            queue->asyncAfter(log.start + seconds(0.1 * (i % 5)), [&log, &queue, i] {
                log.add(std::to_string(i) + " on " + std::string(queue->label()));
                platform::system().sleepFor(seconds(0.05 * (i % 3)));
                log.add(std::to_string(i) + " done");
            });
        }
        // Long enough for everything: the last task is due at 0.4 s and the sleeps add up to 1.2
        // s, even if they all ran one after another.
        desktop.runFor(seconds(5));
        return log.entries;
    };
    auto first = run();
    // 24 tasks with two entries each. Without this check, runs that were all cut short in the same
    // way would still compare equal.
    EXPECT_EQ(first.size(), 48u);
    // Each attempt gets a new Desktop and log. Entries hold times relative to the start, so whole
    // runs can be compared as text, down to the moment of each step.
    for (int attempt = 0; attempt < 10; ++attempt) ASSERT_EQ(run(), first) << "attempt " << attempt;
}

TEST(Scheduler, ASleepOnTheDrivingThreadHoldsTheMainQueueOnly) {
    // A test body stands for the main thread: while it sleeps, main-queue work waits.
    sim::Desktop desktop;
    RunLog log;
    auto& dispatch = platform::dispatch();
    dispatch.mainQueue()->asyncAfter(log.start + seconds(1), [&] { log.add("main"); });
    dispatch.makeSerialQueue("com.example.worker")->asyncAfter(log.start + seconds(1), [&] { log.add("worker"); });
    // Called from the test body, not from a task. The clock passes 1 s during the sleep: the
    // worker's task runs then, while the main-queue task, due at the same moment, is held.
    platform::system().sleepFor(seconds(2));
    EXPECT_EQ(log.entries, (std::vector<std::string>{"worker@1.000000"}));
    // The main task is now one second overdue. runDue runs it without moving the clock, hence 2 s
    // in its entry and not 1 s.
    desktop.runDue();
    EXPECT_EQ(log.entries, (std::vector<std::string>{"worker@1.000000", "main@2.000000"}));
}

struct QuietDelegate : platform::ApplicationDelegate {
    void applicationDidFinishLaunching(const platform::Notification&) override {}
    // Leaves a line in the recorded output, which shows where in the sequence the delegate was
    // told about the termination.
    void applicationWillTerminate(const platform::Notification&) override {
        platform::system().writeStandardOutputLine("will terminate");
    }
    bool applicationSupportsSecureRestorableState() override { return true; }
};

TEST(Scheduler, NothingTheProcessDoesAfterTerminationHappens) {
    sim::Desktop desktop;
    desktop.launchAgent([] { return std::make_shared<QuietDelegate>(); });
    auto& dispatch = platform::dispatch();
    // Parked in a long wait when the process ends: it never goes on.
    dispatch.makeSerialQueue("com.example.worker")->async([] {
        // Would wake at 10 s, well inside the 20 s run below, so its line would show up if the
        // termination at 1 s did not end the wait.
        platform::system().sleepFor(seconds(10));
        platform::system().writeStandardOutputLine("worker woke");
    });
    dispatch.mainQueue()->asyncAfter(platform::now() + seconds(1), [] {
        platform::system().writeStandardOutputLine("before terminate");
        // Control does not come back to this task. The delegate's line is recorded during the
        // call, and the line after it must not appear.
        platform::application().terminate(nullptr);
        platform::system().writeStandardOutputLine("after terminate");
    });
    dispatch.mainQueue()->asyncAfter(platform::now() + seconds(2),
                                     [] { platform::system().writeStandardOutputLine("later task"); });
    desktop.runFor(seconds(20));
    auto lines = desktop.effects().ofKind(sim::EffectKind::standardOutput);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].subject, "before terminate");
    EXPECT_EQ(lines[1].subject, "will terminate");
    // Termination has to be the last effect of any kind, not just the last output line.
    EXPECT_EQ(desktop.effects().all().back().kind, sim::EffectKind::terminated);
    // Both counts must drop to zero: the parked worker and the task due at 2 s are discarded, not
    // left waiting.
    EXPECT_EQ(desktop.scheduler().parkedCount(), 0u);
    EXPECT_EQ(desktop.scheduler().pendingCount(), 0u);
}

TEST(Scheduler, WhatATaskThrowsReachesTheDrivingThread) {
    sim::Desktop desktop;
    platform::dispatch().makeSerialQueue("com.example.worker")->async([] { throw std::runtime_error("broken"); });
    // The task throws on the worker queue, but the exception comes out of runDue in the test body
    // with its type intact.
    EXPECT_THROW(desktop.runDue(), std::runtime_error);
    // The queue is free again.
    bool ran = false;
    platform::dispatch().mainQueue()->async([&] { ran = true; });
    desktop.runDue();
    EXPECT_TRUE(ran);
}

TEST(TimerSource, FiresAtOnceThenEveryIntervalUntilCancelled) {
    sim::Desktop desktop;
    auto& dispatch = platform::dispatch();
    platform::Time start = dispatch.now();
    std::vector<platform::Duration> fires;
    auto timer = dispatch.makeTimerSource(dispatch.globalQueue(platform::QualityOfService::background));
    timer->schedule(start, seconds(5), platform::Duration::zero());
    // Captures start by reference, so the new value assigned below also moves the zero point of
    // the recorded offsets.
    timer->setEventHandler([&] { fires.push_back(dispatch.now() - start); });
    desktop.runFor(seconds(20));
    EXPECT_TRUE(fires.empty()) << "a source fires only once resumed";

    // 20 s have gone by unresumed, so the source is scheduled afresh from the present; the first
    // fire is then expected at offset 0.
    start = dispatch.now();
    timer->schedule(start, seconds(5), platform::Duration::zero());
    timer->resume();
    // Covers the fires at 0, 5 and 10 s. The next would come at 15 s, inside the 20 s that follow
    // the cancel, and must not happen.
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
    // The source keeps its handler, so a handler holding a shared pointer to the source would form
    // a cycle and neither would be freed. lock() succeeds here because timer still owns the
    // source.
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
    // Holds the main queue from 0 to 3.5 s, so the fires due at 1, 2 and 3 s can't run on time.
    // They come out as a single fire at 3.5 s.
    dispatch.mainQueue()->async([&] { desktop.scheduler().sleepFor(seconds(3.5)); });
    desktop.runFor(seconds(5.5));
    // After the late fire the timer returns to its original grid, 4 s and 5 s. Counting the
    // interval from the late fire would give 4.5 s and 5.5 s instead.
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
            // The handler ends its own timer through the reference it is given. The first fire
            // comes one interval after scheduling, so this happens at 3 s, and the remaining 7 s
            // must add nothing.
            if (fires.size() == 3) self.invalidate();
        });
    desktop.runFor(seconds(10));
    EXPECT_EQ(fires, (std::vector<platform::Duration>{seconds(1), seconds(2), seconds(3)}));
    EXPECT_FALSE(timer->isValid());
}

TEST(RunLoopTimer, ABackgroundQueuesRunLoopNeverRunsItsTimers) {
    sim::Desktop desktop;
    int fires = 0;
    // Declared outside the task so that the timer outlives it and can still be examined after the
    // run.
    platform::RunLoopTimerRef timer;
    platform::dispatch().makeSerialQueue("com.example.worker")->async([&] {
        // Has to be asked for inside the task: the current loop depends on the queue that is
        // running.
        auto& loop = platform::runLoops().currentRunLoop();
        EXPECT_FALSE(loop.isMain());
        timer = loop.scheduleRepeatingTimer(seconds(1), [&](platform::RunLoopTimer&) { ++fires; });
    });
    desktop.runFor(seconds(10));
    EXPECT_EQ(fires, 0);
    // The timer was not invalidated. It stays valid and silent because nothing runs the loop it
    // was added to.
    EXPECT_TRUE(timer->isValid());
}

}  // namespace

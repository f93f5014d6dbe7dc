// The promises of dispatch and run loops: which queue work runs on and in what order, that
// delayed work is never early, that time is in nanoseconds, that a blocking call parks only its
// own queue, and the life of timer sources and run-loop timers.
#include <atomic>
#include <memory>

#include "Platform/Dispatch.h"
#include "Platform/RunLoop.h"
#include "Platform/System.h"
#include "contract/ContractTest.h"

namespace contract {
namespace {

using DispatchContract = ContractTest;

using platform::seconds;

// Each block logs its name together with the queue it found itself on, so one comparison at the
// end checks both the order and the place.
TEST_F(DispatchContract, MainQueueWorkRunsOnTheMainQueueInOrder) {
    Log log;
    auto& dispatch = platform::dispatch();
    for (const char* name : {"first", "second", "third"}) {
        // The name is copied into the block, since the loop variable has moved on by the time the
        // block runs. The log and the dispatch service are shared by reference.
        dispatch.mainQueue()->async([&log, &dispatch, name] {
            log.add(std::string(name) + (dispatch.isMainQueue() ? " on main" : " elsewhere"));
        });
    }
    // The main queue runs while the machine is let run, and this wait does that. It stops the test
    // on a timeout, as the entries can be compared only once all three are in.
    ASSERT_TRUE(eventually([&] { return log.size() == 3; }));
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"first on main", "second on main", "third on main"}));
}

TEST_F(DispatchContract, ASerialQueueRunsItsWorkInOrderOffTheMainQueue) {
    Log log;
    auto& dispatch = platform::dispatch();
    auto queue = dispatch.makeSerialQueue("com.example.contract.serial");
    EXPECT_EQ(queue->label(), "com.example.contract.serial");
    EXPECT_TRUE(queue->isSerial());
    for (int i = 0; i < 5; ++i) {
        queue->async([&log, &dispatch, i] {
            // The first task takes a while: the others still wait for it.
            if (i == 0) platform::system().sleepFor(seconds(0.05));
            // Off the main queue the entry is the bare number, so a task that strayed there would
            // read "0 on main" and fail the comparison below.
            log.add(std::to_string(i) + (dispatch.isMainQueue() ? " on main" : ""));
        });
    }
    ASSERT_TRUE(eventually([&] { return log.size() == 5; }));
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    EXPECT_FALSE(dispatch.globalQueue(platform::QualityOfService::background)->isSerial());
}

TEST_F(DispatchContract, DelayedWorkRunsNoEarlierThanItsDeadline) {
    const platform::Time start = platform::now();
    // Minus one means "not run yet". The value is atomic because a background queue may write it
    // while this thread polls it.
    std::atomic<std::int64_t> ranAfterNs{-1};
    for (const auto& queue : {platform::mainQueue(), platform::dispatch().makeSerialQueue("com.example.delay")}) {
        // Without this reset the wait for the second queue would see the first queue's result and
        // end at once.
        ranAfterNs = -1;
        // The start is read before the deadline is worked out, so work that keeps to its deadline
        // shows at least 200 000 000 ns since the start.
        queue->asyncAfter(platform::now() + seconds(0.2), [&] { ranAfterNs = (platform::now() - start).count(); });
        ASSERT_TRUE(eventually([&] { return ranAfterNs >= 0; })) << queue->label();
        EXPECT_GE(ranAfterNs, seconds(0.2).count()) << queue->label();
    }
}

TEST_F(DispatchContract, TimeIsInNanoseconds) {
    // A sleep of 50 ms moves the clock on by 50 000 000 units, not by the Mach ticks of it.
    std::atomic<std::int64_t> sleptNs{-1};
    platform::dispatch().makeSerialQueue("com.example.clock")->async([&] {
        platform::Time before = platform::now();
        platform::system().sleepFor(std::chrono::milliseconds(50));
        sleptNs = (platform::now() - before).count();
    });
    ASSERT_TRUE(eventually([&] { return sleptNs >= 0; }));
    // A clock read in raw ticks would fall short here: at 24 MHz, 50 ms is 1 200 000 ticks. The
    // upper bound is wide, as a sleep may overrun on a busy machine.
    EXPECT_GE(sleptNs, 50'000'000);
    EXPECT_LT(sleptNs, 5'000'000'000);
}

TEST_F(DispatchContract, ABlockingCallOnABackgroundQueueLeavesTheMainQueueRunning) {
    Log log;
    platform::dispatch().globalQueue(platform::QualityOfService::userInitiated)->async([&] {
        platform::system().sleepFor(seconds(1));
        log.add("background woke");
    });
    // Gives the background block time to begin its sleep, so that the main block is posted while
    // the sleep is under way. Had the sleep held up the main queue, the two entries would come in
    // the other order.
    machine->runFor(seconds(0.1));
    platform::mainQueue()->async([&] { log.add("main ran"); });
    ASSERT_TRUE(eventually([&] { return log.size() == 2; }));
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"main ran", "background woke"}));
}

TEST_F(DispatchContract, ATimerSourceFiresOnlyOnceResumedAndNeverAfterItsCancel) {
    auto& dispatch = platform::dispatch();
    std::atomic<int> fires{0};
    auto timer = dispatch.makeTimerSource(dispatch.makeSerialQueue("com.example.timer"));
    // The source keeps its handler, so a handler that owned the source would keep both alive for
    // good. The test's own pointer keeps the lock in the handler from coming back null.
    std::weak_ptr<platform::TimerSource> weak = timer;
    timer->schedule(dispatch.now(), seconds(0.05), platform::Duration::zero());
    timer->setEventHandler([&fires, weak] {
        // The third firing cancels from inside the handler. The queue is serial, so no fourth
        // firing can overlap it.
        if (++fires == 3) weak.lock()->cancel();
    });
    // Six intervals of 0.05 s: a source that started without being resumed would have fired by
    // now.
    machine->runFor(seconds(0.3));
    EXPECT_EQ(fires, 0) << "a source is made suspended";
    timer->resume();
    ASSERT_TRUE(eventually([&] { return fires == 3; }));
    machine->runFor(seconds(0.3));
    EXPECT_EQ(fires, 3);
    EXPECT_TRUE(timer->isCancelled());
}

TEST_F(DispatchContract, AMainRunLoopTimerRepeatsOnTheMainQueueUntilInvalidated) {
    // Plain variables are enough here: the timer is expected on the main queue, which runs on the
    // test's own thread.
    int fires = 0;
    bool allOnMain = true;
    auto& loop = platform::runLoops().mainRunLoop();
    EXPECT_TRUE(loop.isMain());
    auto timer = loop.scheduleRepeatingTimer(seconds(0.05), [&](platform::RunLoopTimer& self) {
        allOnMain = allOnMain && platform::dispatch().isMainQueue();
        if (++fires == 3) self.invalidate();
    });
    ASSERT_TRUE(eventually([&] { return fires == 3; }));
    // Absence can't be waited for with a condition, so six more intervals pass before the count is
    // read again.
    machine->runFor(seconds(0.3));
    EXPECT_EQ(fires, 3);
    EXPECT_TRUE(allOnMain);
    EXPECT_FALSE(timer->isValid());
}

TEST_F(DispatchContract, ABackgroundQueueHasARunLoopOfItsOwn) {
    // Three states: -1 until the block has run, then 1 for the main run loop or 0 for another.
    std::atomic<int> answer{-1};
    platform::dispatch().makeSerialQueue("com.example.loop")->async([&] {
        answer = platform::runLoops().currentRunLoop().isMain() ? 1 : 0;
    });
    ASSERT_TRUE(eventually([&] { return answer >= 0; }));
    EXPECT_EQ(answer, 0);
    EXPECT_TRUE(platform::runLoops().currentRunLoop().isMain()) << "the test's thread is the main thread";
}

}  // namespace
}  // namespace contract

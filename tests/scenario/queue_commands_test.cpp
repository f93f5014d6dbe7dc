// The scenario commands about queues: what a wrong line says, and that "busy" keeps the named
// queue busy for its span while the others go on.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Platform/Dispatch.h"
#include "Scenario/Scenario.h"
#include "Sim/Desktop.h"

namespace {

TEST(QueueCommands, AWrongLineSaysWhatWasExpected) {
    struct Case {
        const char* line;
        std::vector<const char*> mentions;
    };
    const Case cases[] = {
        {"busy main", {"DURATION", "expected: busy QUEUE DURATION"}},
        {"busy main soon", {"expected a duration", "soon"}},
        {"busy", {"QUEUE", "expected: busy QUEUE DURATION"}},
        {"slow", {"slow selection DURATION", "slow accessibility DURATION"}},
        {"slow selection fast", {"expected a duration", "fast"}},
        {"slow network 1s", {"\"slow network\" is not a command"}},
    };
    for (const auto& c : cases) {
        auto parsed = sim::parseScenarioLine(c.line);
        ASSERT_TRUE(parsed.error) << c.line;
        for (const char* mention : c.mentions) {
            EXPECT_NE(parsed.error->find(mention), std::string::npos) << c.line << " → " << *parsed.error;
        }
    }
}

struct ScenarioWorld {
    sim::Desktop desktop;
    std::ostringstream transcript;
    int run(const std::string& text) {
        sim::ScenarioRunner runner(
            desktop, [] { return nullptr; }, transcript);
        return runner.runText(text, "test.scenario");
    }
};

TEST(QueueCommands, BusyHoldsTheNamedQueueAndNoOther) {
    ScenarioWorld r;
    auto worker = platform::dispatch().makeSerialQueue("com.example.worker");
    std::vector<std::string> ran;
    platform::Time start = r.desktop.now();
    auto at = [&](const char* name) {
        return [&ran, &start, name] {
            ran.push_back(std::string(name) + " at " +
                          std::to_string(std::chrono::duration<double>(platform::now() - start).count()));
        };
    };
    ASSERT_EQ(r.run("busy main 2s\nbusy com.example.worker 1s"), 0) << r.transcript.str();
    platform::mainQueue()->async(at("main"));
    worker->async(at("worker"));
    ASSERT_EQ(r.run("wait 3s"), 0) << r.transcript.str();
    // The worker's own task waited for its busy span; the main queue's for its own.
    EXPECT_EQ(ran, (std::vector<std::string>{"worker at 1.000000", "main at 2.000000"}));
    EXPECT_NE(r.transcript.str().find("main busy for 2s"), std::string::npos) << r.transcript.str();
}

TEST(QueueCommands, AQueueNobodyMadeFailsTheRunAndNamesTheQueuesThereAre) {
    ScenarioWorld r;
    auto worker = platform::dispatch().makeSerialQueue("com.example.worker");
    testing::internal::CaptureStderr();
    int status = r.run("busy com.example.nosuch 1s");
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_NE(errors.find("a queue labelled \"com.example.nosuch\""), std::string::npos) << errors;
    EXPECT_NE(errors.find("com.example.worker"), std::string::npos) << errors;
    EXPECT_EQ(r.desktop.scheduler().pendingCount(), 0u);
}

}  // namespace

// The scenario commands about the agent's queues: keep one busy for a while, and make the
// platform's calls that block their queue slow.
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "Scenario/ScenarioCommands.h"
#include "Sim/SimAccessibility.h"
#include "Sim/SimDispatch.h"
#include "Sim/SimInputSources.h"

namespace sim::scenario {

namespace {

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

// "2s", "0.25s": how a note shows a span.
std::string described(platform::Duration span) {
    char text[32];
    std::snprintf(text, sizeof text, "%gs", std::chrono::duration<double>(span).count());
    return text;
}

}  // namespace

void addQueueCommands(CLI::App& parser, ScenarioCommand& result) {
    {
        struct Busy {
            std::string queue;
            std::optional<platform::Duration> span;
        };
        auto busy = std::make_shared<Busy>();
        auto* command = parser.add_subcommand(
            "busy", "keep an agent queue busy for a while, as a long task would: its other work waits");
        command->add_option("QUEUE", busy->queue, "main, a global queue's label or a serial queue's label")->required();
        addDuration(command, "DURATION", busy->span, "how long it stays busy")->required();
        command->callback([busy, &result] {
            result = [label = busy->queue, span = *busy->span](ScenarioRunner& runner) {
                auto& desktop = runner.desktop();
                // The queues the agent makes exist only once it runs, so the name is checked here.
                platform::QueueRef queue = desktop.dispatch().queueLabelled(label);
                runner.require(queue != nullptr, "a queue labelled " + inQuotes(label),
                               "queues: " + joined(desktop.dispatch().queueLabels()));
                if (!queue) return;
                runner.note(label + " busy for " + described(span));
                Scheduler& scheduler = desktop.scheduler();
                queue->async([&scheduler, span] { scheduler.sleepFor(span); });
            };
        });
    }
    {
        auto* slow =
            parser.add_subcommand("slow", "how long the platform's blocking answers take")->require_subcommand(1, 1);
        auto span = std::make_shared<std::optional<platform::Duration>>();
        auto* selection =
            slow->add_subcommand("selection", "selecting an input source blocks the caller this long (0: at once)");
        addDuration(selection, "DURATION", *span, "how long")->required();
        selection->callback([span, &result] {
            result = [d = **span](ScenarioRunner& runner) { runner.desktop().inputSources().setSelectionDuration(d); };
        });
        auto answer = std::make_shared<std::optional<platform::Duration>>();
        auto* accessibility = slow->add_subcommand(
            "accessibility", "each accessibility attribute answer blocks the caller this long (0: at once)");
        addDuration(accessibility, "DURATION", *answer, "how long")->required();
        accessibility->callback([answer, &result] {
            result = [d = **answer](ScenarioRunner& runner) { runner.desktop().accessibility().setAnswerDuration(d); };
        });
    }
}

}  // namespace sim::scenario

// Scenario commands for the desktop itself: applications, the agent's launch, time, and checks
// of the agent's process and of its output lines.
#include <algorithm>
#include <memory>
#include <string>

#include "Sim/ScenarioCommands.h"
#include "Sim/SimWorkspace.h"

namespace sim::scenario {

namespace {

void addCountedExpect(CLI::App* expect, const std::string& name, const std::string& description, EffectKind kind,
                      ScenarioCommand& result) {
    struct Options {
        std::string text;
        std::optional<std::size_t> count;
        std::optional<platform::Duration> within;
    };
    auto options = std::make_shared<Options>();
    auto* command = expect->add_subcommand(name, description);
    command->add_option("TEXT", options->text, "the exact line")->required();
    addCount(command, options->count);
    addWithin(command, options->within);
    command->callback([options, kind, name, &result] {
        result = [o = *options, kind, name](ScenarioRunner& runner) {
            auto count = [&] { return runner.desktop().effects().count(kind, o.text); };
            auto holds = [&] { return o.count ? count() == *o.count : count() > 0; };
            waitFor(runner.desktop(), o.within.value_or(platform::Duration::zero()), holds);
            std::string what = name + " " + inQuotes(o.text) +
                               (o.count ? " " + std::to_string(*o.count) + " time(s)" : std::string(" at least once"));
            runner.expectThat(holds(), what, std::to_string(count()) + " time(s)");
        };
    });
}

}  // namespace

void addDesktopCommands(CLI::App& parser, ScenarioCommand& result) {
    auto* app = parser.add_subcommand("app", "applications on the desktop")->require_subcommand(1, 1);
    {
        struct Launch {
            std::optional<std::string> bundleId, name, executable;
            bool noName = false, front = false;
        };
        auto launch = std::make_shared<Launch>();
        auto* command = app->add_subcommand("launch", "launch an application");
        command->add_option("BUNDLE_ID", launch->bundleId, "its bundle identifier (none: an app without one)");
        auto* name = command->add_option("--name", launch->name, "its localised name")->type_name("NAME");
        command->add_flag("--no-name", launch->noName, "an app without a localised name")->excludes(name);
        command->add_option("--executable", launch->executable, "its executable's path")->type_name("PATH");
        command->add_flag("--front", launch->front, "make it the frontmost application");
        command->callback([launch, &result] {
            result = [l = *launch](ScenarioRunner& runner) {
                AppSpec spec;
                spec.bundleIdentifier = l.bundleId;
                if (l.name) {
                    spec.localizedName = l.name;
                } else if (!l.noName && l.bundleId) {
                    auto dot = l.bundleId->rfind('.');
                    spec.localizedName = dot == std::string::npos ? *l.bundleId : l.bundleId->substr(dot + 1);
                }
                spec.executablePath = l.executable;
                spec.activate = l.front;
                auto pid = runner.desktop().workspace().launch(spec);
                runner.note("launched " + l.bundleId.value_or("an app without bundle identifier") + " (pid " +
                            std::to_string(pid) + ")");
            };
        });
    }
    {
        auto bundleId = std::make_shared<std::string>();
        auto* command = app->add_subcommand("quit", "quit every application with this bundle identifier");
        command->add_option("BUNDLE_ID", *bundleId)->required();
        command->callback([bundleId, &result] {
            result = [id = *bundleId](ScenarioRunner& runner) {
                auto count = runner.desktop().workspace().quitAll(id);
                runner.require(count > 0, "a running " + id + " to quit", "none runs");
            };
        });
    }
    {
        struct Front {
            std::optional<std::string> bundleId;
            bool agent = false, none = false;
        };
        auto front = std::make_shared<Front>();
        auto* command = app->add_subcommand("front", "bring an application to the front");
        auto* id = command->add_option("BUNDLE_ID", front->bundleId);
        auto* agent = command->add_flag("--agent", front->agent, "the agent's own windows");
        auto* none = command->add_flag("--none", front->none, "no application is frontmost");
        id->excludes(agent, none);
        agent->excludes(none);
        command->callback([front, &result] {
            if (!front->bundleId && !front->agent && !front->none) {
                throw CLI::RequiredError("BUNDLE_ID, --agent or --none");
            }
            result = [f = *front](ScenarioRunner& runner) {
                auto& workspace = runner.desktop().workspace();
                if (f.none) {
                    workspace.deactivateAll();
                    return;
                }
                auto pid = f.agent ? workspace.agentPid() : workspace.pidOf(*f.bundleId);
                if (!pid || !workspace.activate(*pid)) {
                    runner.require(
                        false, "a running " + (f.agent ? std::string("agent") : *f.bundleId) + " to bring to the front",
                        "none runs");
                }
            };
        });
    }

    auto* agent = parser.add_subcommand("agent", "the agent process")->require_subcommand(1, 1);
    agent->add_subcommand("launch", "launch the agent")->callback([&result] {
        result = [](ScenarioRunner& runner) { runner.launchAgent(); };
    });
}

void addTimeCommands(CLI::App& parser, ScenarioCommand& result) {
    auto span = std::make_shared<std::optional<platform::Duration>>();
    auto* command = parser.add_subcommand("wait", "let time pass");
    addDuration(command, "DURATION", *span, "how long")->required();
    command->callback(
        [span, &result] { result = [d = **span](ScenarioRunner& runner) { runner.desktop().runFor(d); }; });
}

void addDesktopChecks(CLI::App* expect, ScenarioCommand& result) {
    {
        auto state = std::make_shared<std::string>();
        auto within = std::make_shared<std::optional<platform::Duration>>();
        auto* command = expect->add_subcommand("agent", "the agent process runs or has terminated");
        command->add_option("STATE", *state)->required()->check(CLI::IsMember({"running", "terminated"}));
        addWithin(command, *within);
        command->callback([state, within, &result] {
            result = [wantRunning = *state == "running",
                      s = within->value_or(platform::Duration::zero())](ScenarioRunner& runner) {
                auto& desktop = runner.desktop();
                auto holds = [&] { return wantRunning ? desktop.isAgentRunning() : desktop.hasAgentTerminated(); };
                waitFor(desktop, s, holds);
                std::string actual = desktop.isAgentRunning()       ? "running"
                                     : desktop.hasAgentTerminated() ? "terminated"
                                                                    : "not launched";
                runner.expectThat(holds(), wantRunning ? "agent running" : "agent terminated", actual);
            };
        });
    }
    addCountedExpect(expect, "stdout", "a line on standard output", EffectKind::standardOutput, result);
    addCountedExpect(expect, "log", "a line in the system log", EffectKind::systemLog, result);
}

}  // namespace sim::scenario

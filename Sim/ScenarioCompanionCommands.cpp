// Scenario commands for the companion app's part: its editions, the notifications it posts,
// its writes to the shared settings, the administrator's answers; and checks of what the agent
// posted and wrote.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Sim/ScenarioCommands.h"
#include "Sim/SimAppleScripts.h"
#include "Sim/SimNotifications.h"
#include "Sim/SimWorkspace.h"

namespace sim::scenario {

namespace {

// Turns the companion's side of a scenario into runnable commands and checks. The add functions
// register CLI11 subcommands whose callbacks run while the line is parsed: they settle defaults,
// throw on wrong values and leave a closure in `result`. The desktop is touched when the runner
// later calls that closure, so a closure carries copies of what it needs. The set, remove and show
// commands and the setting check share the settings file behind `runner.companionSettings()`,
// while TypedValue gives set and the setting check the same typed options. The checks first let
// time pass with waitFor, then judge the state they find.
constexpr std::string_view kDirectEdition = companion::bundles::directEdition;
constexpr std::string_view kStoreEdition = companion::bundles::storeEdition;

// A value given with one of the typed options.
struct TypedValue {
    std::optional<std::string> text;
    std::optional<std::int64_t> integer;
    std::optional<std::string> boolean;
    std::optional<double> real;

    // The options, in a group of which exactly one must be given.
    CLI::Option_group* addOptions(CLI::App* command) {
        auto* group = command->add_option_group("value");
        group->add_option("--string", text, "a string")->type_name("TEXT");
        group->add_option("--int", integer, "a 64-bit integer")->check(integer64());
        group->add_option("--bool", boolean, "true or false")->check(CLI::IsMember({"true", "false"}));
        group->add_option("--real", real, "a finite real number")->check(finiteReal());
        group->require_option(1);
        return group;
    }

    platform::Value value() const {
        if (text) return platform::Value(*text);
        if (integer) return platform::Value(*integer);
        if (boolean) return platform::Value(*boolean == "true");
        return platform::Value(*real);
    }
};

}  // namespace

void addCompanionCommands(CLI::App& parser, CLI::App* companion, ScenarioCommand& result) {
    auto editionOption = [](CLI::App* command, const std::shared_ptr<std::optional<std::string>>& edition) {
        command->add_option("--edition", *edition, "direct (cn.tarnwick.VanekeyPlus) or store (com.tarnwick.vanekey)")
            ->check(CLI::IsMember({"direct", "store"}));
    };
    {
        auto edition = std::make_shared<std::optional<std::string>>();
        auto front = std::make_shared<bool>(false);
        auto* command = companion->add_subcommand("launch", "launch an edition of the companion (default: direct)");
        editionOption(command, edition);
        command->add_flag("--front", *front, "make it the frontmost application");
        command->callback([edition, front, &result] {
            std::string id(edition->value_or("direct") == "store" ? kStoreEdition : kDirectEdition);
            result = [id, activate = *front](ScenarioRunner& runner) {
                runner.desktop().workspace().launch(AppSpec{id, std::string("Vanekey"), std::nullopt, activate});
                runner.note("companion " + id + " runs");
            };
        });
    }
    {
        auto edition = std::make_shared<std::optional<std::string>>();
        auto* command = companion->add_subcommand("quit", "quit the companion (default: every edition)");
        editionOption(command, edition);
        command->callback([edition, &result] {
            std::vector<std::string> ids;
            if (!*edition || **edition == "direct") ids.emplace_back(kDirectEdition);
            if (!*edition || **edition == "store") ids.emplace_back(kStoreEdition);
            result = [ids](ScenarioRunner& runner) {
                for (const auto& id : ids) runner.desktop().workspace().quitAll(id);
                runner.note("companion quit");
            };
        });
    }
    {
        struct Post {
            std::string name;
            std::optional<std::string> object;
        };
        auto post = std::make_shared<Post>();
        auto* command = companion->add_subcommand("post", "post a distributed notification");
        command->add_option("NAME", post->name)->required();
        command->add_option("--object", post->object, "the notification's object")->type_name("OBJECT");
        command->callback([post, &result] {
            result = [p = *post](ScenarioRunner& runner) {
                runner.desktop().notifications().postFromOtherProcess(p.name, p.object);
                runner.note("companion posted " + p.name + (p.object ? " (object " + *p.object + ")" : std::string()));
            };
        });
    }
    {
        auto key = std::make_shared<std::string>();
        auto value = std::make_shared<TypedValue>();
        auto* command = companion->add_subcommand("set", "write a settings key, as the companion does");
        command->add_option("KEY", *key)->required();
        value->addOptions(command);
        command->callback([key, value, &result] {
            result = [k = *key, v = value->value()](ScenarioRunner& runner) {
                auto written = runner.companionSettings().file().merge(KeyChanges{{k, v}});
                runner.require(written == WriteResult::written, "the companion's write of " + k, "it failed");
            };
        });
    }
    {
        auto key = std::make_shared<std::string>();
        auto* command = companion->add_subcommand("remove", "remove a settings key");
        command->add_option("KEY", *key)->required();
        command->callback([key, &result] {
            result = [k = *key](ScenarioRunner& runner) {
                auto written = runner.companionSettings().file().merge(KeyChanges{{k, std::nullopt}});
                runner.require(written == WriteResult::written, "the companion's removal of " + k, "it failed");
            };
        });
    }
    {
        auto key = std::make_shared<std::optional<std::string>>();
        auto* command =
            companion->add_subcommand("show", "print the settings (or one key) as the companion reads them");
        command->add_option("KEY", *key);
        command->callback([key, &result] {
            result = [k = *key](ScenarioRunner& runner) {
                auto content = runner.companionSettings().file().read();
                if (!content.readable) {
                    runner.note("settings file cannot be read");
                    return;
                }
                if (!k) {
                    runner.note("settings " + platform::describe(platform::Value(content.values)));
                    return;
                }
                const platform::Value* value = platform::find(*content.values, *k);
                runner.note(*k + " = " + (value ? platform::describe(*value) : std::string("(absent)")));
            };
        });
    }

    // admin
    {
        auto answer = std::make_shared<std::string>();
        auto after = std::make_shared<std::optional<platform::Duration>>();
        auto* command = parser.add_subcommand("admin", "how the administrator answers the next prompts");
        command->add_option("ANSWER", *answer)->required()->check(CLI::IsMember({"approve", "decline", "fail"}));
        addDuration(command, "--after", *after, "how long the user takes to answer");
        command->callback([answer, after, &result] {
            AdministratorAnswer value = *answer == "approve"   ? AdministratorAnswer::approve
                                        : *answer == "decline" ? AdministratorAnswer::decline
                                                               : AdministratorAnswer::fail;
            result = [value, duration = after->value_or(platform::Duration::zero())](ScenarioRunner& runner) {
                runner.desktop().appleScripts().setAdministratorAnswer(value);
                runner.desktop().appleScripts().setPromptDuration(duration);
            };
        });
    }
}

void addCompanionChecks(CLI::App* expect, ScenarioCommand& result) {
    {
        struct Posted {
            std::string name;
            std::optional<std::string> object;
            std::optional<std::size_t> count;
            std::optional<platform::Duration> within;
        };
        auto posted = std::make_shared<Posted>();
        auto* command = expect->add_subcommand("posted", "the agent posted a distributed notification");
        command->add_option("NAME", posted->name)->required();
        command->add_option("--object", posted->object, "with this object")->type_name("OBJECT");
        addCount(command, posted->count);
        addWithin(command, posted->within);
        command->callback([posted, &result] {
            result = [p = *posted](ScenarioRunner& runner) {
                auto count = [&] {
                    const auto& all = runner.desktop().notifications().postedByAgent();
                    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& n) {
                        return n.notification.name == p.name && (!p.object || n.notification.object == p.object);
                    }));
                };
                auto holds = [&] { return p.count ? count() == *p.count : count() > 0; };
                waitFor(runner.desktop(), p.within.value_or(platform::Duration::zero()), holds);
                runner.expectThat(
                    holds(),
                    "posted " + p.name +
                        (p.count ? " " + std::to_string(*p.count) + " time(s)" : std::string(" at least once")),
                    std::to_string(count()) + " time(s)");
            };
        });
    }
    {
        auto key = std::make_shared<std::string>();
        auto value = std::make_shared<TypedValue>();
        auto absent = std::make_shared<bool>(false);
        auto within = std::make_shared<std::optional<platform::Duration>>();
        auto* command = expect->add_subcommand("setting", "a settings key as the companion reads it from the file");
        command->add_option("KEY", *key)->required();
        value->addOptions(command)->add_flag("--absent", *absent, "the key holds nothing");
        addDuration(command, "--within", *within, "wait up to this long for it (the agent writes within a second)");
        command->callback([key, value, absent, within, &result] {
            std::optional<platform::Value> wanted;
            if (!*absent) wanted = value->value();
            result = [k = *key, wanted, span = within->value_or(platform::Duration::zero())](ScenarioRunner& runner) {
                auto actual = [&]() -> std::optional<platform::Value> {
                    auto content = runner.companionSettings().file().read();
                    const platform::Value* found = platform::find(*content.values, k);
                    return found ? std::optional<platform::Value>(*found) : std::nullopt;
                };
                auto holds = [&] { return actual() == wanted; };
                waitFor(runner.desktop(), span, holds);
                auto now = actual();
                runner.expectThat(holds(), k + " = " + (wanted ? platform::describe(*wanted) : std::string("(absent)")),
                                  now ? platform::describe(*now) : std::string("(absent)"));
            };
        });
    }
}

}  // namespace sim::scenario

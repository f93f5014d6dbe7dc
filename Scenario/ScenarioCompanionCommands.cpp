// Scenario commands for the companion app's part: its editions, the notifications it posts,
// its writes to the shared settings, the administrator's answers; and checks of what the agent
// posted and wrote.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Scenario/ScenarioCommands.h"
#include "Sim/SimAppleScripts.h"
#include "Sim/SimNotifications.h"
#include "Sim/SimUserDefaults.h"
#include "Sim/SimWorkspace.h"
#include "Store/PreferencesFile.h"

namespace sim::scenario {

namespace {

constexpr std::string_view kDirectEdition = companion::bundles::directEdition;
constexpr std::string_view kStoreEdition = companion::bundles::storeEdition;

// The deepest nesting of dictionaries and arrays a --plist value may have: far beyond a
// settings value, and well before the property-list parser's recursion could exhaust the stack.
constexpr int kMaxPlistDepth = 256;

int nestingDepth(std::string_view xml) {
    int depth = 0, deepest = 0;
    for (std::size_t at = xml.find('<'); at != std::string_view::npos; at = xml.find('<', at + 1)) {
        std::string_view tag = xml.substr(at);
        if (tag.starts_with("<dict>") || tag.starts_with("<array>")) deepest = std::max(deepest, ++depth);
        if (tag.starts_with("</dict>") || tag.starts_with("</array>")) --depth;
    }
    return deepest;
}

// One property-list element as a value; a wrong one is a parse error.
platform::Value plistValue(const std::string& xml) {
    if (nestingDepth(xml) > kMaxPlistDepth) {
        throw CLI::ValidationError("--plist", "nested deeper than " + std::to_string(kMaxPlistDepth) + " levels");
    }
    auto value = store::parsePropertyList("<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">" + xml +
                                          "</plist>");
    if (!value) {
        throw CLI::ValidationError("--plist",
                                   "expected one property-list element such as <integer>1</integer>, "
                                   "<string>…</string>, <dict>…</dict> or <true/>, got " +
                                       inQuotes(xml));
    }
    return *value;
}

// A value given with one of the typed options.
struct TypedValue {
    std::optional<std::string> text;
    std::optional<std::int64_t> integer;
    std::optional<std::string> boolean;
    std::optional<double> real;
    std::optional<std::string> plist;
    std::optional<platform::Value> parsedPlist;

    // The options, in a group of which exactly one must be given.
    CLI::Option_group* addOptions(CLI::App* command) {
        auto* group = command->add_option_group("value");
        group->add_option("--string", text, "a string")->type_name("TEXT");
        group->add_option("--int", integer, "a 64-bit integer")->check(integer64());
        group->add_option("--bool", boolean, "true or false")->check(CLI::IsMember({"true", "false"}));
        group->add_option("--real", real, "a finite real number")->check(finiteReal());
        group
            ->add_option("--plist", plist,
                         "any value, as its property-list element: <dict>…</dict>, <array>…</array>, ...")
            ->type_name("XML");
        group->require_option(1);
        return group;
    }

    // Reads what needs more than CLI11's conversion; called from the command's callback.
    void check() {
        if (plist) parsedPlist = plistValue(*plist);
    }

    platform::Value value() const {
        if (parsedPlist) return *parsedPlist;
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
            value->check();
            result = [k = *key, v = value->value()](ScenarioRunner& runner) {
                auto written = runner.companionSettings().file().merge(store::KeyChanges{{k, v}});
                runner.require(written == store::WriteResult::written, "the companion's write of " + k, "it failed");
            };
        });
    }
    {
        auto key = std::make_shared<std::string>();
        auto* command = companion->add_subcommand("remove", "remove a settings key");
        command->add_option("KEY", *key)->required();
        command->callback([key, &result] {
            result = [k = *key](ScenarioRunner& runner) {
                auto written = runner.companionSettings().file().merge(store::KeyChanges{{k, std::nullopt}});
                runner.require(written == store::WriteResult::written, "the companion's removal of " + k, "it failed");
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

    // the suite itself
    {
        auto state = std::make_shared<std::string>();
        auto* command = companion->add_subcommand("suite", "whether the agent can open the shared settings suite");
        command->add_option("STATE", *state)->required()->check(CLI::IsMember({"openable", "unopenable"}));
        command->callback([state, &result] {
            result = [openable = *state == "openable"](ScenarioRunner& runner) {
                runner.desktop().userDefaults().setSuiteOpenable(companion::suiteName, openable);
                runner.note(openable ? "the settings suite can be opened" : "the settings suite cannot be opened");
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
            bool noObject = false, noUserInfo = false;
            std::optional<std::size_t> count;
            std::optional<platform::Duration> within;
        };
        auto posted = std::make_shared<Posted>();
        auto* command = expect->add_subcommand("posted", "the agent posted a distributed notification");
        command->add_option("NAME", posted->name)->required();
        auto* object = command->add_option("--object", posted->object, "with this object")->type_name("OBJECT");
        command->add_flag("--no-object", posted->noObject, "with no object at all")->excludes(object);
        command->add_flag("--no-user-info", posted->noUserInfo, "with no user information at all");
        addCount(command, posted->count);
        addWithin(command, posted->within);
        command->callback([posted, &result] {
            result = [p = *posted](ScenarioRunner& runner) {
                auto count = [&] {
                    const auto& all = runner.desktop().notifications().postedByAgent();
                    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& n) {
                        const auto& note = n.notification;
                        return note.name == p.name && (!p.object || note.object == runner.expand(*p.object)) &&
                               (!p.noObject || !note.object) && (!p.noUserInfo || !note.userInfo);
                    }));
                };
                auto holds = [&] { return p.count ? count() == *p.count : count() > 0; };
                waitFor(runner.desktop(), p.within.value_or(platform::Duration::zero()), holds);
                std::string with = p.object ? " with object " + *p.object : p.noObject ? " with no object" : "";
                if (p.noUserInfo) with += " and no user information";
                runner.expectThat(
                    holds(),
                    "posted " + p.name + with +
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
            value->check();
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

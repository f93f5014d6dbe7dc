// Scenario commands for input sources, the focused element and location rules.
#include <memory>
#include <string>
#include <vector>

#include "Companion/CompanionSettings.h"
#include "Scenario/ScenarioCommands.h"
#include "Sim/SimAccessibility.h"
#include "Sim/SimInputSources.h"
#include "Sim/SimNotifications.h"
#include "Sim/SimWorkspace.h"

namespace sim::scenario {

namespace {

constexpr std::string_view kStoreEdition = companion::bundles::storeEdition;

// The list the companion works on: the one of the edition that runs, the store edition first,
// as the agent chooses; --list names one.
std::string_view listKeyFor(ScenarioRunner& runner, const std::optional<std::string>& list) {
    if (list) return *list == "store" ? companion::keys::storeLocationList : companion::keys::directLocationList;
    for (const auto& app : *runner.desktop().workspace().runningApplications()) {
        if (app->bundleIdentifier && app->bundleIdentifier->starts_with(kStoreEdition))
            return companion::keys::storeLocationList;
    }
    return companion::keys::directLocationList;
}

void addListOption(CLI::App* command, std::optional<std::string>& list) {
    command->add_option("--list", list, "direct (arrOfLocationInfoPro) or store (arrOfLocationInfoInAppPurchase)")
        ->check(CLI::IsMember({"direct", "store"}));
}

// "NAME=VALUE" into its two halves.
std::pair<std::string, std::string> splitAssignment(const std::string& text, const std::string& option) {
    auto equals = text.find('=');
    if (equals == std::string::npos || equals == 0) {
        throw CLI::ValidationError(option, "expected NAME=VALUE, got " + text);
    }
    return {text.substr(0, equals), text.substr(equals + 1)};
}

const platform::Array* listIn(const store::PreferencesFile::Content& content, std::string_view key) {
    return platform::arrayFor(*content.values, key);
}

}  // namespace

void addLocationCommands(CLI::App& parser, CLI::App* companion, ScenarioCommand& result) {
    // input
    auto* input = parser.add_subcommand("input", "keyboard input sources")->require_subcommand(1, 1);
    {
        auto spec = std::make_shared<InputSourceSpec>();
        auto disabled = std::make_shared<bool>(false);
        auto notSelectable = std::make_shared<bool>(false);
        auto noIdentifier = std::make_shared<bool>(false);
        auto* command = input->add_subcommand("install", "install an input source (enabled unless --disabled)");
        command->add_option("ID", spec->identifier, "its identifier, e.g. com.apple.keylayout.ABC")->required();
        command->add_option("--name", spec->name, "its localised name")->type_name("NAME");
        command->add_flag("--disabled", *disabled, "installed but not enabled");
        command->add_flag("--not-selectable", *notSelectable, "enabled but not selectable (a parent input method)");
        command->add_flag("--no-identifier", *noIdentifier,
                          "the source has no identifier property (ID only names it in these commands)");
        command->callback([spec, disabled, notSelectable, noIdentifier, &result] {
            InputSourceSpec installed = *spec;
            installed.isEnabled = !*disabled;
            installed.isSelectCapable = !*notSelectable;
            installed.hasIdentifier = !*noIdentifier;
            result = [installed](ScenarioRunner& runner) { runner.desktop().inputSources().install(installed); };
        });
    }
    for (const char* verb : {"enable", "disable", "select"}) {
        auto id = std::make_shared<std::string>();
        auto* command = input->add_subcommand(verb, std::string(verb) + " an installed input source" +
                                                        (std::string(verb) == "select" ? " (the user picks it)" : ""));
        command->add_option("ID", *id)->required();
        command->callback([id, verb = std::string(verb), &result] {
            result = [id = *id, verb](ScenarioRunner& runner) {
                auto& sources = runner.desktop().inputSources();
                if (verb == "select") {
                    runner.require(sources.makeCurrent(id), "an installed, enabled " + id + " to select",
                                   "it cannot be selected");
                } else {
                    sources.setEnabled(id, verb == "enable");
                }
            };
        });
    }
    input->add_subcommand("none", "no input source is current (as when none can be determined)")->callback([&result] {
        result = [](ScenarioRunner& runner) {
            runner.desktop().inputSources().clearCurrent();
            runner.note("no current input source");
        };
    });
    {
        auto state = std::make_shared<std::string>();
        auto* command = input->add_subcommand("lists", "whether the platform can produce lists of input sources");
        command->add_option("STATE", *state)->required()->check(CLI::IsMember({"fail", "work"}));
        command->callback([state, &result] {
            result = [fail = *state == "fail"](ScenarioRunner& runner) {
                runner.desktop().inputSources().setListsFail(fail);
            };
        });
    }
    {
        auto state = std::make_shared<std::string>();
        auto* command = input->add_subcommand(
            "stuck", "whether the platform ignores selections (they report success, the current source stays)");
        command->add_option("STATE", *state)->required()->check(CLI::IsMember({"on", "off"}));
        command->callback([state, &result] {
            result = [stuck = *state == "on"](ScenarioRunner& runner) {
                runner.desktop().inputSources().setStuck(stuck);
                runner.note(stuck ? "selections do not take effect" : "selections take effect");
            };
        });
    }

    // accessibility
    {
        auto state = std::make_shared<std::string>();
        auto* command = parser.add_subcommand("accessibility", "the agent's accessibility trust");
        command->add_option("STATE", *state)->required()->check(CLI::IsMember({"grant", "withdraw"}));
        command->callback([state, &result] {
            result = [grant = *state == "grant"](ScenarioRunner& runner) {
                runner.desktop().accessibility().setTrusted(grant);
                runner.note(grant ? "accessibility granted" : "accessibility withdrawn");
            };
        });
    }

    // focus
    {
        struct Focus {
            std::string bundleId;
            std::vector<std::string> texts, numbers, booleans, elements;
            bool none = false;
        };
        auto focus = std::make_shared<Focus>();
        auto* command = parser.add_subcommand("focus", "the focused element of an application");
        command->add_option("BUNDLE_ID", focus->bundleId)->required();
        auto* attr = command->add_option("--attr", focus->texts, "a string attribute, e.g. AXRole=AXTextField")
                         ->type_name("NAME=TEXT");
        auto* number = command->add_option("--number", focus->numbers, "a number attribute")->type_name("NAME=X");
        auto* boolean =
            command->add_option("--bool", focus->booleans, "a Boolean attribute")->type_name("NAME=true|false");
        auto* element = command->add_option("--element", focus->elements, "an attribute whose value is an element")
                            ->type_name("NAME");
        command->add_flag("--none", focus->none, "no element has the focus")->excludes(attr, number, boolean, element);
        command->callback([focus, &result] {
            ElementSpec spec;
            for (const auto& text : focus->texts) {
                auto [name, value] = splitAssignment(text, "--attr");
                spec.attributes[name] = platform::AttributeValue{value};
            }
            for (const auto& text : focus->numbers) {
                auto [name, value] = splitAssignment(text, "--number");
                auto parsed = parseFiniteReal(value);
                if (!parsed)
                    throw CLI::ValidationError("--number", "expected NAME=X with a finite number, got " + text);
                spec.attributes[name] = platform::AttributeValue{*parsed};
            }
            for (const auto& text : focus->booleans) {
                auto [name, value] = splitAssignment(text, "--bool");
                if (value != "true" && value != "false") {
                    throw CLI::ValidationError("--bool", "expected NAME=true or NAME=false, got " + text);
                }
                spec.attributes[name] = platform::AttributeValue{value == "true"};
            }
            result = [f = *focus, spec](ScenarioRunner& runner) {
                auto& workspace = runner.desktop().workspace();
                auto& accessibility = runner.desktop().accessibility();
                auto pid = workspace.pidOf(f.bundleId);
                if (!pid) {
                    runner.require(false, "a running " + f.bundleId + " to focus an element in", "none runs");
                    return;
                }
                ElementSpec withElements = spec;
                for (const auto& name : f.elements) {
                    withElements.attributes[name] = platform::AttributeValue{accessibility.makeElement({})};
                }
                accessibility.setFocusedElement(*pid, f.none ? nullptr : accessibility.makeElement(withElements));
            };
        });
    }

    // what the system-wide element answers for its focused element
    {
        struct Override {
            std::optional<std::string> text, app;
            std::optional<double> number;
            bool off = false;
        };
        auto options = std::make_shared<Override>();
        auto* command = parser.add_subcommand(
            "focused-value",
            "the system-wide focused element is a value that is not an element, another application's element, or "
            "again the frontmost application's");
        auto* group = command->add_option_group("value");
        group->add_option("--string", options->text, "a string")->type_name("TEXT");
        group->add_option("--number", options->number, "a number")->type_name("X")->check(finiteReal());
        group
            ->add_option("--app", options->app,
                         "the element this application has in focus now, though another is frontmost")
            ->type_name("BUNDLE_ID");
        group->add_flag("--element", options->off, "an element again: the frontmost application's focus");
        group->require_option(1);
        command->callback([options, &result] {
            std::optional<platform::AttributeValue> value;
            if (options->text) value = platform::AttributeValue{*options->text};
            if (options->number) value = platform::AttributeValue{*options->number};
            result = [value, app = options->app](ScenarioRunner& runner) {
                auto& accessibility = runner.desktop().accessibility();
                if (app) {
                    auto pid = runner.desktop().workspace().pidOf(*app);
                    auto element = pid ? accessibility.focusedElementOf(*pid) : nullptr;
                    runner.require(element != nullptr, "an element in focus in a running " + *app,
                                   pid ? "it has none (focus sets one)" : "none runs");
                    if (!element) return;
                    accessibility.setFocusedValueOverride(platform::AttributeValue{element});
                    runner.note("the focused element is " + *app + "'s");
                    return;
                }
                accessibility.setFocusedValueOverride(value);
                runner.note(value ? "the focused value is not an element" : "the focused value is an element");
            };
        });
    }

    // the companion's part for location rules
    {
        auto state = std::make_shared<std::string>();
        auto* command = companion->add_subcommand("setup", "location set-up mode on or off (posts the notification)");
        command->add_option("STATE", *state)->required()->check(CLI::IsMember({"on", "off"}));
        command->callback([state, &result] {
            result = [on = *state == "on"](ScenarioRunner& runner) {
                std::string name = on ? "StartSetUpSwitchInputByLocation" : "StopSetUpSwitchInputByLocation";
                runner.desktop().notifications().postFromOtherProcess(name);
                runner.note("companion posted " + name);
            };
        });
    }
    {
        struct Assign {
            std::size_t position = 0;
            std::string inputSource;
            std::optional<std::string> list;
        };
        auto assign = std::make_shared<Assign>();
        auto* command = companion->add_subcommand("assign", "give a recorded location its input source");
        command->add_option("POSITION", assign->position, "the record's position in the list, from 1")
            ->required()
            ->check(wholeNumber(1, kMaxCount));
        command->add_option("INPUT_ID", assign->inputSource)->required();
        addListOption(command, assign->list);
        command->callback([assign, &result] {
            result = [a = *assign](ScenarioRunner& runner) {
                auto key = listKeyFor(runner, a.list);
                auto outcome = runner.companionSettings().assignInputID(key, a.position, a.inputSource);
                runner.require(outcome == companion::CompanionResult::done,
                               "record " + std::to_string(a.position) + " of " + std::string(key) + " to assign",
                               std::string(describe(outcome)));
                if (outcome == companion::CompanionResult::done) {
                    runner.note("companion assigned " + a.inputSource + " to record " + std::to_string(a.position) +
                                " of " + std::string(key));
                }
            };
        });
    }
    {
        struct Default {
            std::string bundleId;
            std::string inputSource;
        };
        auto given = std::make_shared<Default>();
        auto* command = companion->add_subcommand(
            "default", "the input source an application gets when it comes forward (agentAppInputSources), or none");
        command->add_option("BUNDLE_ID", given->bundleId)->required();
        command->add_option("INPUT_ID", given->inputSource, "an input source identifier, or none")->required();
        command->callback([given, &result] {
            result = [d = *given](ScenarioRunner& runner) {
                const bool isRemoval = d.inputSource == "none";
                auto outcome = runner.companionSettings().setAppInputSource(
                    d.bundleId, isRemoval ? std::nullopt : std::optional<std::string_view>(d.inputSource));
                runner.require(outcome == companion::CompanionResult::done,
                               "agentAppInputSources to write the default of " + d.bundleId,
                               std::string(describe(outcome)));
                if (outcome == companion::CompanionResult::done) {
                    runner.note(isRemoval ? "companion removed the default of " + d.bundleId
                                          : "companion made " + d.inputSource + " the default of " + d.bundleId);
                }
            };
        });
    }
    {
        auto state = std::make_shared<std::string>();
        auto* command = companion->add_subcommand(
            "follow-focus", "a move of the keyboard focus is checked as a click is (agentSwitchOnFocusChange)");
        command->add_option("STATE", *state)->required()->check(CLI::IsMember({"on", "off"}));
        command->callback([state, &result] {
            result = [on = *state == "on"](ScenarioRunner& runner) {
                auto outcome = runner.companionSettings().setSwitchOnFocusChange(on);
                runner.require(outcome == companion::CompanionResult::done, "agentSwitchOnFocusChange to write",
                               std::string(describe(outcome)));
                if (outcome == companion::CompanionResult::done) {
                    runner.note(on ? "companion turned focus following on" : "companion turned focus following off");
                }
            };
        });
    }
}

void addLocationChecks(CLI::App* expect, ScenarioCommand& result) {
    {
        auto count = std::make_shared<std::size_t>(0);
        auto* command =
            expect->add_subcommand("ax-calls", "the accessibility calls the agent made since the last such expect");
        command->add_option("N", *count, "how many (trust queries, the system-wide element, attribute copies)")
            ->required()
            ->check(wholeNumber(0, kMaxCount));
        command->callback([count, &result] {
            result = [count = *count](ScenarioRunner& runner) {
                auto calls = runner.accessibilityCallsSinceLastAsked();
                runner.expectThat(calls == count, std::to_string(count) + " accessibility call(s)",
                                  std::to_string(calls));
            };
        });
    }
    {
        auto id = std::make_shared<std::string>();
        auto within = std::make_shared<std::optional<platform::Duration>>();
        auto* command = expect->add_subcommand("input", "the current input source");
        command->add_option("ID", *id)->required();
        addWithin(command, *within);
        command->callback([id, within, &result] {
            result = [id = *id, span = within->value_or(platform::Duration::zero())](ScenarioRunner& runner) {
                auto& sources = runner.desktop().inputSources();
                waitFor(runner.desktop(), span, [&] { return sources.currentIdentifier() == id; });
                auto current = sources.currentIdentifier();
                runner.expectThat(current == id, "current input source " + id, current.value_or("(none)"));
            };
        });
    }
    {
        auto id = std::make_shared<std::string>();
        auto count = std::make_shared<std::optional<std::size_t>>();
        auto* command = expect->add_subcommand("selected", "the agent selected an input source");
        command->add_option("ID", *id)->required();
        addCount(command, *count);
        command->callback([id, count, &result] {
            result = [id = *id, count = *count](ScenarioRunner& runner) {
                auto times = runner.desktop().effects().count(EffectKind::inputSourceSelected, id);
                bool holds = count ? times == *count : times > 0;
                runner.expectThat(
                    holds, "selected " + id + (count ? " " + std::to_string(*count) + " time(s)" : " at least once"),
                    std::to_string(times) + " time(s)");
            };
        });
    }
    {
        auto count = std::make_shared<std::size_t>(0);
        auto list = std::make_shared<std::optional<std::string>>();
        auto* command = expect->add_subcommand("locations", "how many records the location list holds");
        command->add_option("COUNT", *count)->required()->check(wholeNumber(0, kMaxCount));
        addListOption(command, *list);
        command->callback([count, list, &result] {
            result = [count = *count, list = *list](ScenarioRunner& runner) {
                auto key = listKeyFor(runner, list);
                auto content = runner.companionSettings().file().read();
                const platform::Array* records = listIn(content, key);
                std::size_t actual = records ? records->size() : 0;
                runner.expectThat(actual == count, std::to_string(count) + " record(s) in " + std::string(key),
                                  std::to_string(actual));
            };
        });
    }
    {
        struct Entry {
            std::size_t position = 0;
            std::string key;
            std::optional<std::string> text;
            bool absent = false;
            std::optional<std::string> list;
        };
        auto entry = std::make_shared<Entry>();
        auto* command = expect->add_subcommand("location", "one entry of a record of the location list");
        command->add_option("POSITION", entry->position, "the record's position, from 1")
            ->required()
            ->check(wholeNumber(1, kMaxCount));
        command->add_option("KEY", entry->key)->required();
        auto* text = command->add_option("TEXT", entry->text, "the entry's string value");
        command->add_flag("--absent", entry->absent, "the record has no such entry")->excludes(text);
        addListOption(command, entry->list);
        command->callback([entry, &result] {
            if (!entry->text && !entry->absent) throw CLI::RequiredError("TEXT or --absent");
            result = [e = *entry](ScenarioRunner& runner) {
                auto key = listKeyFor(runner, e.list);
                auto content = runner.companionSettings().file().read();
                const platform::Array* records = listIn(content, key);
                std::string what = "record " + std::to_string(e.position) + " " + e.key + " = " +
                                   (e.text ? inQuotes(*e.text) : std::string("(absent)"));
                if (!records || e.position == 0 || e.position > records->size()) {
                    runner.expectThat(false, what, "no such record in " + std::string(key));
                    return;
                }
                const platform::Dictionary* record = (*records)[e.position - 1].asDictionary();
                const platform::Value* value = record ? platform::find(*record, e.key) : nullptr;
                bool holds = e.text ? (value && value->asString() == *e.text) : value == nullptr;
                runner.expectThat(holds, what, value ? platform::describe(*value) : std::string("(absent)"));
            };
        });
    }
}

}  // namespace sim::scenario

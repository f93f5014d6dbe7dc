// Scenario commands for the desktop itself: applications, the agent's launch, time, and checks
// of the agent's process and of its output lines.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Scenario/LinePattern.h"
#include "Scenario/ScenarioCommands.h"
#include "Sim/SimBundles.h"
#include "Sim/SimNotifications.h"
#include "Sim/SimWorkspace.h"

namespace sim::scenario {

namespace {

constexpr std::size_t kMaxPatternLength = 256;

// A line of output, exactly or by pattern (a PCRE2 regular expression, matching the whole line).
// $AGENT_BUNDLE in the text stands for the agent bundle's path. A line the matcher cannot decide
// (its step limit) fails the check, whatever the count: it might have matched.
// With `anySubject`, neither TEXT nor --matching counts every effect of the kind.
void addCountedExpect(CLI::App* expect, const std::string& name, const std::string& description, EffectKind kind,
                      ScenarioCommand& result, bool anySubject = false) {
    struct Options {
        std::optional<std::string> text, pattern;
        std::optional<std::size_t> count;
        std::optional<platform::Duration> within;
    };
    auto options = std::make_shared<Options>();
    auto* command = expect->add_subcommand(name, description);
    auto* text = command->add_option("TEXT", options->text, "the exact line");
    command
        ->add_option("--matching", options->pattern, "a line that matches this regular expression (PCRE2) as a whole")
        ->type_name("PATTERN")
        ->excludes(text);
    addCount(command, options->count);
    addWithin(command, options->within);
    command->callback([options, kind, name, anySubject, &result] {
        if (!options->text && !options->pattern && !anySubject) throw CLI::RequiredError("TEXT or --matching");
        std::shared_ptr<const LinePattern> pattern;
        if (options->pattern) {
            if (options->pattern->size() > kMaxPatternLength) {
                throw CLI::ValidationError("--matching",
                                           "a pattern of at most " + std::to_string(kMaxPatternLength) + " characters");
            }
            std::string error;
            auto compiled = LinePattern::compile(*options->pattern, error);
            if (!compiled) throw CLI::ValidationError("--matching", "not a regular expression: " + error);
            pattern = std::make_shared<const LinePattern>(std::move(*compiled));
        }
        result = [o = *options, kind, name, pattern](ScenarioRunner& runner) {
            std::string wanted = o.text ? runner.expand(*o.text) : std::string();
            std::size_t undecided = 0;
            std::string why;
            auto count = [&] {
                undecided = 0;
                if (!pattern && !o.text) return runner.desktop().effects().count(kind);
                if (!pattern) return runner.desktop().effects().count(kind, wanted);
                std::size_t n = 0;
                for (const auto& effect : runner.desktop().effects().all()) {
                    if (effect.kind != kind) continue;
                    auto outcome = pattern->match(effect.subject, &why);
                    if (outcome == LinePattern::Outcome::matches) ++n;
                    if (outcome == LinePattern::Outcome::undecided) ++undecided;
                }
                return n;
            };
            auto holds = [&] {
                auto n = count();
                return undecided == 0 && (o.count ? n == *o.count : n > 0);
            };
            waitFor(runner.desktop(), o.within.value_or(platform::Duration::zero()), holds);
            std::string what = name + " " +
                               (pattern  ? "matching " + inQuotes(*o.pattern)
                                : o.text ? inQuotes(wanted)
                                         : "(any)") +
                               (o.count ? " " + std::to_string(*o.count) + " time(s)" : std::string(" at least once"));
            bool held = holds();
            std::string actual = std::to_string(count()) + " time(s)";
            if (undecided > 0) {
                actual += ", and " + std::to_string(undecided) + " line(s) the pattern could not decide (" + why + ")";
            }
            runner.expectThat(held, what, actual);
        };
    });
}

// "posted AddLocationInfoByVanekeyAgent": an effect as the transcript names it, kind and subject.
struct EffectPattern {
    EffectKind kind;
    std::string subject;
};

// Every kind of effect, as the transcript names them: the kinds are numbered from 0 and every
// one has a name.
std::vector<EffectKind> allKinds() {
    std::vector<EffectKind> kinds;
    for (int i = 0; effectKindName(static_cast<EffectKind>(i)) != "?"; ++i) kinds.push_back(static_cast<EffectKind>(i));
    return kinds;
}

std::string kindNames() {
    std::string out;
    for (auto kind : allKinds()) out += (out.empty() ? "" : ", ") + std::string(effectKindName(kind));
    return out;
}

EffectPattern effectPattern(const std::string& text) {
    auto space = text.find(' ');
    std::string kindName = text.substr(0, space);
    for (auto kind : allKinds()) {
        if (effectKindName(kind) != kindName) continue;
        std::string subject = space == std::string::npos ? std::string() : std::string(trim(text.substr(space + 1)));
        return {kind, subject};
    }
    throw CLI::ValidationError("EFFECT",
                               "expected KIND SUBJECT with KIND one of " + kindNames() + ", got " + inQuotes(text));
}

bool matchesEffect(const Effect& effect, const EffectPattern& pattern, const std::string& subject) {
    return effect.kind == pattern.kind && (subject.empty() || effect.subject == subject);
}

void addLanguageCommand(CLI::App& parser, ScenarioCommand& result) {
    auto languages = std::make_shared<std::vector<std::string>>();
    auto* command = parser.add_subcommand("languages", "the user's preferred languages, in order");
    command->add_option("LANGUAGE", *languages, "zh-Hans-CN, en, ...")->required();
    command->callback([languages, &result] {
        result = [l = *languages](ScenarioRunner& runner) {
            runner.desktop().bundles().setPreferredLanguages(l);
            std::string all;
            for (const auto& language : l) all += (all.empty() ? "" : ", ") + language;
            runner.note("preferred languages " + all);
        };
    });
}

void addAgentWatchCommand(CLI::App* agent, ScenarioCommand& result) {
    auto kinds = std::make_shared<std::vector<std::string>>();
    auto* command = agent->add_subcommand("watch-permissions", "start the agent's permission watch with these kinds");
    command
        ->add_option("KIND", *kinds,
                     "the rows of its permission window, in order: accessibility, full-disk, screen-recording, none "
                     "(always granted), or their raw values 1, 2, 3, 0; none given: a watch of nothing")
        ->check(CLI::IsMember({"accessibility", "full-disk", "screen-recording", "none", "0", "1", "2", "3"}));
    command->callback([kinds, &result] {
        // The raw values as the agent stores them, read as their names.
        for (auto& kind : *kinds) {
            if (kind.size() == 1 && kind[0] >= '0' && kind[0] <= '3') {
                static const char* const kNames[] = {"none", "accessibility", "full-disk", "screen-recording"};
                kind = kNames[kind[0] - '0'];
            }
        }
        for (std::size_t i = 0; i < kinds->size(); ++i) {
            if (std::find(kinds->begin(), kinds->begin() + static_cast<std::ptrdiff_t>(i), (*kinds)[i]) !=
                kinds->begin() + static_cast<std::ptrdiff_t>(i)) {
                throw CLI::ValidationError("KIND", inQuotes((*kinds)[i]) + " is named twice");
            }
        }
        result = [k = *kinds](ScenarioRunner& runner) {
            const auto& handler = runner.permissionWatchHandler();
            runner.require(static_cast<bool>(handler) && runner.desktop().isAgentRunning(),
                           "a running agent whose permission watch can be started",
                           handler ? "the agent does not run" : "this program cannot start it");
            if (!handler || !runner.desktop().isAgentRunning()) return;
            std::string all;
            for (const auto& kind : k) all += (all.empty() ? "" : ", ") + kind;
            runner.note(all.empty() ? "the agent watches no permission" : "the agent watches " + all);
            handler(k);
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
    {
        struct Launch {
            std::vector<std::string> info, infoInts, infoBools, infoReals, noInfo, missing, posts;
            std::optional<std::string> object;
            std::string infoIn = "both";
        };
        auto launch = std::make_shared<Launch>();
        auto* command = agent->add_subcommand("launch", "launch the agent");
        command->add_option("--info", launch->info, "a key of its bundle information, e.g. CFBundleVersion=12")
            ->type_name("KEY=VALUE");
        command->add_option("--info-int", launch->infoInts, "an integer of its bundle information")->type_name("KEY=N");
        command->add_option("--info-bool", launch->infoBools, "a Boolean of its bundle information")
            ->type_name("KEY=true|false");
        command->add_option("--info-real", launch->infoReals, "a real number of its bundle information")
            ->type_name("KEY=X");
        command->add_option("--no-info", launch->noInfo, "a key its bundle information lacks")->type_name("KEY");
        command
            ->add_option("--info-in", launch->infoIn,
                         "where these keys change: both dictionaries (default), the plain one or the localised one")
            ->check(CLI::IsMember({"both", "plain", "localized"}));
        command
            ->add_option("--missing", launch->missing,
                         "a resource its bundle lacks, below Contents/Resources (QXPermissionManager.bundle)")
            ->type_name("PATH");
        auto* post =
            command->add_option("--post", launch->posts, "the companion posts this while the launch sequence runs")
                ->type_name("NAME");
        command->add_option("--object", launch->object, "the object of those posts (TerminateVanekeyAgent needs one)")
            ->type_name("OBJECT")
            ->needs(post);
        command->callback([launch, &result] {
            std::map<std::string, std::optional<platform::Value>, std::less<>> changes;
            auto split = [](const std::string& option, const std::string& assignment) {
                auto equals = assignment.find('=');
                if (equals == std::string::npos || equals == 0) {
                    throw CLI::ValidationError(option, "expected KEY=VALUE, got " + inQuotes(assignment));
                }
                return std::pair{assignment.substr(0, equals), assignment.substr(equals + 1)};
            };
            for (const auto& assignment : launch->info) {
                auto [key, value] = split("--info", assignment);
                changes.insert_or_assign(key, platform::Value(value));
            }
            for (const auto& assignment : launch->infoInts) {
                auto [key, value] = split("--info-int", assignment);
                std::int64_t number = 0;
                auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
                if (error != std::errc() || end != value.data() + value.size()) {
                    throw CLI::ValidationError("--info-int",
                                               "expected KEY=N with a 64-bit integer, got " + inQuotes(assignment));
                }
                changes.insert_or_assign(key, platform::Value(number));
            }
            for (const auto& assignment : launch->infoBools) {
                auto [key, value] = split("--info-bool", assignment);
                if (value != "true" && value != "false") {
                    throw CLI::ValidationError("--info-bool",
                                               "expected KEY=true or KEY=false, got " + inQuotes(assignment));
                }
                changes.insert_or_assign(key, platform::Value(value == "true"));
            }
            for (const auto& assignment : launch->infoReals) {
                auto [key, value] = split("--info-real", assignment);
                auto number = parseFiniteReal(value);
                if (!number) {
                    throw CLI::ValidationError("--info-real",
                                               "expected KEY=X with a finite number, got " + inQuotes(assignment));
                }
                changes.insert_or_assign(key, platform::Value(*number));
            }
            for (const auto& key : launch->noInfo) changes.insert_or_assign(key, std::nullopt);
            for (const auto& path : launch->missing) {
                std::filesystem::path relative(path);
                if (path.empty() || relative.is_absolute() ||
                    std::any_of(relative.begin(), relative.end(), [](const auto& part) { return part == ".."; })) {
                    throw CLI::ValidationError("--missing",
                                               "expected a path below Contents/Resources, got " + inQuotes(path));
                }
            }
            result = [changes, l = *launch](ScenarioRunner& runner) {
                auto& bundles = runner.desktop().bundles();
                using Where = SimBundle::InfoDictionaries;
                Where where = l.infoIn == "plain"       ? Where::plain
                              : l.infoIn == "localized" ? Where::localized
                                                        : Where::both;
                bundles.main().changeInfo(changes, where);
                for (const auto& path : l.missing) bundles.setMissing(bundles.main().resourcesDirectory() / path);
                std::string in = l.infoIn == "both" ? "" : " (" + l.infoIn + " dictionary only)";
                for (const auto& [key, value] : changes) {
                    std::string line = "agent bundle: " + key;
                    line += value ? " = " + platform::describe(*value) : std::string(" absent");
                    runner.note(line + in);
                }
                for (const auto& path : l.missing) runner.note("agent bundle: " + path + " missing");
                std::function<void()> whileLaunching;
                if (!l.posts.empty()) {
                    whileLaunching = [&runner, posts = l.posts, object = l.object] {
                        for (const auto& name : posts) {
                            runner.desktop().notifications().postFromOtherProcess(name, object);
                            runner.note("companion posted " + name + (object ? " (object " + *object + ")" : "") +
                                        " during the launch");
                        }
                    };
                }
                runner.launchAgent(std::move(whileLaunching));
            };
        });
    }
    addAgentWatchCommand(agent, result);
}

void addTimeCommands(CLI::App& parser, ScenarioCommand& result) {
    addLanguageCommand(parser, result);
    {
        // A line another process can wait for in the transcript: every line before it has run.
        auto text = std::make_shared<std::string>();
        auto* command = parser.add_subcommand("mark", "print this text once every earlier line has run");
        command->add_option("TEXT", *text)->required();
        command->callback(
            [text, &result] { result = [t = *text](ScenarioRunner& runner) { runner.note("mark " + t); }; });
    }
    auto span = std::make_shared<std::optional<platform::Duration>>();
    auto* command = parser.add_subcommand("wait", "let time pass");
    addDuration(command, "DURATION", *span, "how long")->required();
    command->callback([span, &result] {
        result = [d = **span](ScenarioRunner& runner) {
            // A long wait goes in steps, so that a terminal can show how far it is; the steps end
            // at the same deadline as one wait would.
            constexpr auto kShown = std::chrono::minutes(1);
            if (d < kShown || !runner.showsProgress()) {
                runner.desktop().runFor(d);
                return;
            }
            const platform::Time start = runner.desktop().now();
            constexpr int kSteps = 100;
            for (int step = 1; step <= kSteps; ++step) {
                runner.desktop().runUntil(start + d * step / kSteps);
                runner.progress("wait", step, kSteps);
            }
        };
    });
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
    addCountedExpect(expect, "heard", "a notification another process posted reached the console's desktop",
                     EffectKind::notificationReceived, result);
    addCountedExpect(expect, "tap-off", "the platform disabled a keyboard tap (TEXT: the tap, \"tap 1\")",
                     EffectKind::tapDisabled, result, true);
    addCountedExpect(expect, "tap-on", "a keyboard tap was enabled again", EffectKind::tapEnabled, result, true);
    {
        struct Order {
            std::vector<std::string> effects;
            std::optional<platform::Duration> within, atLeast, atMost;
            std::optional<std::size_t> count;
        };
        auto options = std::make_shared<Order>();
        auto* command = expect->add_subcommand("order", "effects happened in this order (also within one instant)");
        command->add_option("EFFECT", options->effects, "KIND SUBJECT as the transcript shows it, e.g. 'posted NAME'")
            ->required()
            ->expected(1, 64);
        addDuration(command, "--apart-at-least", options->atLeast,
                    "each effect comes at least this long after the one before it");
        addDuration(command, "--apart-within", options->atMost,
                    "each effect comes within this long after the one before it");
        addCount(command, options->count);
        addWithin(command, options->within);
        command->callback([options, &result] {
            std::vector<EffectPattern> patterns;
            patterns.reserve(options->effects.size());
            for (const auto& text : options->effects) patterns.push_back(effectPattern(text));
            if (patterns.size() == 1 && !options->count) {
                throw CLI::ValidationError("EFFECT", "one effect alone needs --count (a second effect gives an order)");
            }
            result = [patterns, o = *options](ScenarioRunner& runner) {
                const auto& all = runner.desktop().effects().all();
                std::vector<std::string> subjects;
                subjects.reserve(patterns.size());
                for (const auto& pattern : patterns) subjects.push_back(runner.expand(pattern.subject));
                auto fits = [&](std::size_t k, const Effect& effect) {
                    return matchesEffect(effect, patterns[k], subjects[k]);
                };
                // Each in turn after the one before: the first match of the first, then the first
                // later match of the second, and so on; `reached` is how far the best try got.
                // With spacing, every match of the first is a start, and a later effect that comes
                // too soon is passed over; occurrences counted do not share effects.
                std::size_t reached = 0;
                auto occurrences = [&] {
                    std::size_t found = 0;
                    reached = 0;
                    for (std::size_t from = 0; from < all.size();) {
                        auto start = from;
                        while (start < all.size() && !fits(0, all[start])) ++start;
                        if (start == all.size()) break;
                        std::size_t at = start;
                        std::size_t k = 1;
                        for (; k < patterns.size(); ++k) {
                            std::size_t next = at + 1;
                            for (; next < all.size(); ++next) {
                                auto gap = all[next].time - all[at].time;
                                if (o.atMost && gap > *o.atMost) {
                                    next = all.size();
                                    break;
                                }
                                if (fits(k, all[next]) && (!o.atLeast || gap >= *o.atLeast)) break;
                            }
                            if (next >= all.size()) break;
                            at = next;
                        }
                        reached = std::max(reached, k);
                        if (k == patterns.size()) {
                            ++found;
                            from = at + 1;
                        } else {
                            from = start + 1;
                        }
                    }
                    return found;
                };
                auto holds = [&] {
                    auto n = occurrences();
                    return o.count ? n == *o.count : n > 0;
                };
                waitFor(runner.desktop(), o.within.value_or(platform::Duration::zero()), holds);
                std::string what;
                for (const auto& text : o.effects) what += (what.empty() ? "" : ", then ") + inQuotes(text);
                auto spacing = [](std::string_view how, const std::optional<platform::Duration>& d) {
                    if (!d) return std::string();
                    char buffer[48];
                    std::snprintf(buffer, sizeof buffer, "%.3gs", std::chrono::duration<double>(*d).count());
                    return std::string(", each ") + std::string(how) + " " + buffer + " after the one before";
                };
                what += spacing("at least", o.atLeast) + spacing("within", o.atMost);
                if (o.count) what += " " + std::to_string(*o.count) + " time(s)";
                bool held = holds();
                std::size_t n = occurrences();
                std::string actual;
                if (o.count) {
                    actual = std::to_string(n) + " time(s)";
                } else if (held) {
                    actual = "so";
                } else {
                    actual = "no " + inQuotes(o.effects[reached]);
                    if (reached > 0) actual += " after " + inQuotes(o.effects[reached - 1]);
                }
                runner.expectThat(held, what, actual);
            };
        });
    }
    {
        struct App {
            std::string bundleId, state;
        };
        auto app = std::make_shared<App>();
        auto* command = expect->add_subcommand("app", "an application with this bundle identifier runs, or none does");
        command->add_option("BUNDLE_ID", app->bundleId)->required();
        command->add_option("STATE", app->state)->required()->check(CLI::IsMember({"running", "not-running"}));
        command->callback([app, &result] {
            result = [a = *app](ScenarioRunner& runner) {
                std::size_t running = 0;
                for (const auto& each : *runner.desktop().workspace().runningApplications()) {
                    if (each->bundleIdentifier == a.bundleId) ++running;
                }
                bool wanted = a.state == "running";
                runner.expectThat((running > 0) == wanted, inQuotes(a.bundleId) + " " + a.state,
                                  std::to_string(running) + " running");
            };
        });
    }
}

}  // namespace sim::scenario

/*
 * Turns lines of a small command language into closures and runs them against a simulated desktop,
 * writing a transcript and counting failed expectations. parseScenarioLine builds a fresh
 * command-line parser for a line, whose callbacks check the options and store a closure owning
 * copies of them, so the parser can go before the closure runs. runText parses a whole text before
 * running any of it, while runConsole parses and runs line by line. Both go through execute, which
 * sets the location that failure messages quote, calls the closure and then delivers what became
 * due. The failure count is kept across commands and decides the result.
 */
#include "Sim/Scenario.h"

#include <poll.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iostream>
#include <sstream>

#include "Sim/ScenarioCommands.h"
#include "Sim/SimAppleScripts.h"
#include "Sim/SimEvents.h"
#include "Sim/SimNotifications.h"
#include "Sim/SimUserDefaults.h"
#include "Sim/SimWorkspace.h"

namespace sim {

namespace scenario {

// Runs the desktop from one due moment to the next and tests the condition after each, so the wait
// ends at the first moment it holds. With 5s given and work due at +3s and +7s, it runs to +3s and
// tests; as +7s is past the deadline it then runs to +5s and tests a last time. A condition that
// holds at the start costs no time. A span of zero still runs work that is due now.
bool waitFor(Desktop& desktop, platform::Duration within, const std::function<bool()>& condition) {
    platform::Time deadline = desktop.now() + within;
    while (!condition()) {
        auto next = desktop.scheduler().nextDue();
        if (!next || *next > deadline) {
            // Nothing more falls due within the span, yet the desktop is still run up to the
            // deadline, so that a failed wait has lasted its full length before the last test.
            desktop.runUntil(deadline);
            return condition();
        }
        desktop.runUntil(*next);
    }
    return true;
}

// Adds the quotes only; quotes inside the text are not escaped, so the result is for messages and
// not for parsing again.
std::string inQuotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// An absent option means zero, which makes waitFor test the condition at this moment. Call it from
// a parser callback: the error it throws is a CLI::ParseError, which parseScenarioLine turns into
// a message for the line. Thrown from a running command, it would pass through execute uncaught.
platform::Duration withinSpan(const std::optional<std::string>& option) {
    if (!option) return platform::Duration::zero();
    auto span = parseDuration(*option);
    if (!span) throw CLI::ValidationError("--within", "expected a duration such as 5s, got " + *option);
    return *span;
}

}  // namespace scenario

using scenario::inQuotes;
using scenario::waitFor;

namespace {

// The bundle identifiers that --edition direct and --edition store stand for. The help text of
// that option spells them out again, so both places change together.
constexpr std::string_view kDirectEdition = "cn.tarnwick.VanekeyPlus";
constexpr std::string_view kStoreEdition = "com.tarnwick.vanekey";

struct CommandUsage {
    // Compared whole with the first word of a line. The parser needs a top-level subcommand of the
    // same name, because parseScenarioLine looks it up once the word is found here.
    std::string_view name;
    // The forms of the command separated by newlines, each starting with the command's name, which
    // usageFor cuts off by length to find the second word. It must not be empty: an empty synopsis
    // is how synopsisOf says that a command is unknown.
    std::string_view synopsis;
};

// The first word of every command, with its synopsis for error messages and --help.
constexpr std::array kCommands{
    CommandUsage{"app",
                 "app launch [BUNDLE_ID] [--name NAME | --no-name] [--executable PATH] [--front]\n"
                 "app quit BUNDLE_ID\n"
                 "app front (BUNDLE_ID | --agent | --none)"},
    CommandUsage{"agent", "agent launch"},
    CommandUsage{"companion",
                 "companion launch [--edition direct|store] [--front]\n"
                 "companion quit [--edition direct|store]\n"
                 "companion post NAME [--object OBJECT]\n"
                 "companion set KEY (--string TEXT | --int N | --bool true|false | --real X)\n"
                 "companion remove KEY\n"
                 "companion show [KEY]\n"
                 "companion setup (on | off)\n"
                 "companion assign POSITION INPUT_ID [--list direct|store]\n"
                 "companion force-english BUNDLE_ID (on | off)\n"
                 "companion browser-address (on | off)"},
    CommandUsage{"admin", "admin (approve | decline | fail) [--after DURATION]"},
    CommandUsage{"click", "click [--fn]"},
    CommandUsage{"mouse", "mouse (down | up)"},
    CommandUsage{"modifiers", "modifiers [--fn] [--shift] [--control] [--option] [--command] [--caps-lock]"},
    CommandUsage{
        "key",
        "key press (KEY | --code N) [--shift] [--control] [--option] [--command] [--fn] [--caps-lock] [--repeats N] "
        "[--unconvertible]\n"
        "key down (KEY | --code N) [--shift] [--control] [--option] [--command] [--fn] [--caps-lock] [--repeat] "
        "[--unconvertible]\n"
        "key up (KEY | --code N) [--shift] [--control] [--option] [--command] [--fn] [--caps-lock] [--unconvertible]"},
    CommandUsage{"type", "type TEXT [--interval DURATION]"},
    CommandUsage{"tap",
                 "tap timeout DURATION\n"
                 "tap secure-input"},
    CommandUsage{"input",
                 "input install ID [--name NAME] [--disabled] [--not-selectable]\n"
                 "input (enable | disable | select) ID\n"
                 "input lists (fail | work)"},
    CommandUsage{"accessibility", "accessibility (grant | withdraw)"},
    CommandUsage{"focus",
                 "focus BUNDLE_ID [--attr NAME=TEXT]... [--number NAME=X]... [--bool NAME=true|false]...\n"
                 "      [--element NAME]... | focus BUNDLE_ID --none"},
    CommandUsage{"snapshot", "snapshot FILE.png [--window TITLE]"},
    CommandUsage{"appearance", "appearance (light | dark)"},
    CommandUsage{"screen", "screen (WIDTHxHEIGHT | none)"},
    CommandUsage{"window",
                 "window press TITLE [--index N] [--window TITLE]\n"
                 "window check TITLE [--index N] [--window TITLE]\n"
                 "window close [--window TITLE]"},
    CommandUsage{"files", "files (readable | unreadable) PATH"},
    CommandUsage{"screen-recording", "screen-recording (grant | withdraw | reset)"},
    CommandUsage{"window-list",
                 "window-list add (BUNDLE_ID | --agent) [--title TEXT | --empty-title] [--layer N]\n"
                 "window-list remove (BUNDLE_ID | --agent)\n"
                 "window-list (fail | work)"},
    CommandUsage{"os", "os VERSION               (10.14, 10.15.7, 11, 14.5)"},
    CommandUsage{"busy", "busy QUEUE DURATION      (main, or a queue's label)"},
    CommandUsage{"slow", "slow (selection | accessibility) DURATION"},
    CommandUsage{"wait", "wait DURATION            (0.5s, 100ms, 2m; a bare number is seconds)"},
    CommandUsage{
        "expect",
        "expect agent (running | terminated) [--within DURATION]\n"
        "expect posted NAME [--object OBJECT] [--count N] [--within DURATION]\n"
        "expect stdout TEXT [--count N] [--within DURATION]\n"
        "expect log TEXT [--count N] [--within DURATION]\n"
        "expect setting KEY (--string TEXT | --int N | --bool true|false | --real X | --absent) [--within DURATION]\n"
        "expect input ID [--within DURATION]\n"
        "expect selected ID [--count N]\n"
        "expect locations COUNT [--list direct|store]\n"
        "expect location POSITION KEY (TEXT | --absent) [--list direct|store]\n"
        "expect window (shown | closed) [TITLE] [--height H] [--count N] [--within DURATION]\n"
        "expect url ADDRESS [--count N] [--within DURATION]\n"
        "expect revealed PATH [--count N] [--within DURATION]\n"
        "expect script TEXT [--outcome succeeded|declined|failed] [--count N] [--within DURATION]\n"
        "expect capture-request [--count N] [--within DURATION]\n"
        "expect typed TEXT --with INPUT_ID [--in BUNDLE_ID] [--count N]\n"
        "expect tap (armed | none) [--within DURATION]"},
};

std::string commandNames() {
    std::string out;
    for (const auto& command : kCommands) {
        if (!out.empty()) out += ", ";
        out += command.name;
    }
    return out;
}

// Empty for an unknown name, which parseScenarioLine uses as its test for one. The view points
// into the constant table and stays valid for the whole run.
std::string_view synopsisOf(std::string_view name) {
    for (const auto& command : kCommands) {
        if (command.name == name) return command.synopsis;
    }
    return {};
}

std::string_view trim(std::string_view text);

// The synopsis lines of the command a line starts with, narrowed to its second word when that
// names a form of the command.
std::string usageFor(std::string_view line) {
    // Expects a trimmed line, since a leading blank would make the first word empty. When no blank
    // follows, find_first_of gives npos and substr takes the whole line.
    std::string_view first = line.substr(0, line.find_first_of(" \t"));
    std::string_view rest = trim(line.substr(first.size()));
    std::string_view second = rest.substr(0, rest.find_first_of(" \t"));
    std::vector<std::string_view> all;
    std::vector<std::string_view> narrowed;
    std::string_view synopsis = synopsisOf(first);
    while (!synopsis.empty()) {
        auto end = synopsis.find('\n');
        std::string_view entry = synopsis.substr(0, end);
        all.push_back(entry);
        std::string_view form = trim(entry.substr(first.size()));
        // The character after the match must be a space or the end, or "companion set" would also
        // bring up the synopsis of "companion setup". Forms written as alternatives do not match:
        // "input install" narrows to one line, but "input enable" meets "(enable | disable |
        // select) ID", matches nothing and so gets every line of "input".
        if (!second.empty() && form.starts_with(second) &&
            (form.size() == second.size() || form[second.size()] == ' ')) {
            narrowed.push_back(entry);
        }
        // The last entry has no newline after it. Without this exit, npos + 1 would wrap to 0,
        // nothing would be removed and the loop would not end.
        if (end == std::string_view::npos) break;
        synopsis.remove_prefix(end + 1);
    }
    const auto& forms = narrowed.empty() ? all : narrowed;
    std::string out = forms.size() == 1 ? "expected: " : "expected one of: ";
    for (std::size_t i = 0; i < forms.size(); ++i) {
        if (i > 0) out += " | ";
        out += forms[i];
    }
    return out;
}

// Returns a view into the same characters, so the caller's text must outlive it. The cast in both
// loops matters for text beyond ASCII: std::isspace is undefined for a negative char, which is
// what such bytes are where char is signed. Text of nothing but blanks comes back empty.
std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// A value given with one of the typed options.
struct TypedValue {
    // After a successful parse one of these four holds a value, since the group demands exactly
    // one option. The exception is a group to which the caller has added a flag of its own, as
    // "expect setting" does with --absent; then all four can be empty.
    std::optional<std::string> text;
    std::optional<std::int64_t> integer;
    std::optional<std::string> boolean;
    std::optional<double> real;

    // The options, in a group of which exactly one must be given.
    CLI::Option_group* addOptions(CLI::App* command) {
        // The options are bound to this object's members by reference, so the object must neither
        // move nor die before the parse is over. The callers therefore keep it in a shared_ptr
        // that their callback also holds.
        auto* group = command->add_option_group("value");
        group->add_option("--string", text, "a string");
        group->add_option("--int", integer, "a 64-bit integer");
        group->add_option("--bool", boolean, "true or false")->check(CLI::IsMember({"true", "false"}));
        group->add_option("--real", real, "a real number");
        // Counts whatever the group contains at the time of the parse, including options added to
        // the returned group afterwards.
        group->require_option(1);
        return group;
    }

    // Call it only after a parse in which one of the four options was given: with none, the last
    // line would dereference an empty optional. The option decides the type of the value, not the
    // look of the text: --int 5 gives an integer, --real 5 a real and --string 5 a string.
    platform::Value value() const {
        if (text) return platform::Value(*text);
        if (integer) return platform::Value(*integer);
        if (boolean) return platform::Value(*boolean == "true");
        return platform::Value(*real);
    }
};

// Adds a form of "expect" that counts the effects of one kind with the given text. Without --count
// one occurrence is enough; with it the number must match exactly at the moment the wait ends.
// "--count 2" thus passes as soon as the second arrives, and "--count 0 --within 5s" passes at
// once when there is none, without letting the 5 seconds go by.
void addCountedExpect(CLI::App* expect, const std::string& name, const std::string& description, EffectKind kind,
                      ScenarioCommand& result) {
    struct Options {
        std::string text;
        std::optional<std::size_t> count;
        std::optional<std::string> within;
    };
    // The parser writes through references into this object after the function has returned. The
    // callback's copy of the pointer keeps it alive for as long as the parser exists.
    auto options = std::make_shared<Options>();
    auto* command = expect->add_subcommand(name, description);
    command->add_option("TEXT", options->text, "the exact line")->required();
    command->add_option("--count", options->count, "exactly this many times (default: at least once)");
    command->add_option("--within", options->within, "wait up to this long for it");
    command->callback([options, kind, name, &result] {
        auto within = options->within ? parseDuration(*options->within) : platform::Duration::zero();
        // Reached only when the option was given and its text is no duration, because a missing
        // option yields zero. So there is a text to quote in the message.
        if (!within) throw CLI::ValidationError("--within", "expected a duration such as 5s, got " + *options->within);
        // The options are copied into the command, which runs after the parser and its callbacks
        // are gone. Only the runner is passed in at run time.
        result = [o = *options, kind, name, span = *within](ScenarioRunner& runner) {
            // Counts anew on each call, because waitFor runs the desktop between two tests and the
            // number can grow meanwhile.
            auto count = [&] { return runner.desktop().effects().count(kind, o.text); };
            auto holds = [&] { return o.count ? count() == *o.count : count() > 0; };
            waitFor(runner.desktop(), span, holds);
            std::string what = name + " " + inQuotes(o.text) +
                               (o.count ? " " + std::to_string(*o.count) + " time(s)" : std::string(" at least once"));
            runner.expectThat(holds(), what, std::to_string(count()) + " time(s)");
        };
    });
}

}  // namespace

// Reads a number with an optional unit: "100ms" is 0.1 s, "2m" is 120 s and "5" is 5 s. Blanks
// around the whole are dropped, but one between number and unit is refused, as in "5 s". Absent
// for anything that is not a finite number of zero or more; each caller words its own error.
std::optional<platform::Duration> parseDuration(std::string_view text) {
    text = trim(text);
    double scale = 1.0;
    // Must be tested before the plain "s", which "100ms" ends with as well. That branch would
    // leave "100m", and the number would then be refused for its trailing letter.
    if (text.ends_with("ms")) {
        scale = 0.001;
        text.remove_suffix(2);
    } else if (text.ends_with("s")) {
        text.remove_suffix(1);
    } else if (text.ends_with("m")) {
        scale = 60.0;
        text.remove_suffix(1);
    }
    if (text.empty()) return std::nullopt;
    double amount = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), amount);
    // The number must use up all the text, so "5x" is refused instead of being read as 5.
    // from_chars also accepts "inf" and "nan", which the last test turns away, and it takes no
    // leading plus sign.
    if (error != std::errc() || end != text.data() + text.size() || amount < 0 || !std::isfinite(amount)) {
        return std::nullopt;
    }
    return platform::seconds(amount * scale);
}

// Has three outcomes: a command, an error, or neither for a blank line or a comment. A "#" starts
// a comment only as the first character after blanks, not behind a command. The parser is built
// anew for each line, so no option given on one line carries over to the next.
ParsedLine parseScenarioLine(std::string_view rawLine) {
    std::string_view line = trim(rawLine);
    if (line.empty() || line.front() == '#') return {};

    std::string_view first = line.substr(0, line.find_first_of(" \t"));
    if (synopsisOf(first).empty()) {
        return {nullptr, "unknown command " + inQuotes(first) + "; expected one of: " + commandNames()};
    }

    // Filled by the callback of the form that was given. The callbacks hold it by reference, which
    // is good only until this function returns; they run inside parser.parse below.
    ScenarioCommand result;
    CLI::App parser{"scenario"};
    parser.require_subcommand(1, 1);
    // Takes away the built-in --help option. This comes before the subcommands are added because
    // each inherits the help option of its parent when it is created.
    parser.set_help_flag();

    // app
    auto* app = parser.add_subcommand("app", "applications on the desktop")->require_subcommand(1, 1);
    {
        struct Launch {
            std::optional<std::string> bundleId, name, executable;
            bool noName = false, front = false;
        };
        auto launch = std::make_shared<Launch>();
        auto* command = app->add_subcommand("launch", "launch an application");
        command->add_option("BUNDLE_ID", launch->bundleId, "its bundle identifier (none: an app without one)");
        auto* name = command->add_option("--name", launch->name, "its localised name");
        // Giving a name and denying one at once is refused at parse time, so the command need not
        // rank the two.
        command->add_flag("--no-name", launch->noName, "an app without a localised name")->excludes(name);
        command->add_option("--executable", launch->executable, "its executable's path");
        command->add_flag("--front", launch->front, "make it the frontmost application");
        command->callback([launch, &result] {
            result = [l = *launch](ScenarioRunner& runner) {
                AppSpec spec;
                spec.bundleIdentifier = l.bundleId;
                // The name is the one given, else the last part of the bundle identifier:
                // "org.sample.notes" gives "notes", and an identifier without a dot is used whole.
                // With --no-name, or with neither a name nor an identifier, it stays absent.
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
                // Quitting an application that does not run counts as a failure here, whereas
                // "companion quit" ignores how many it quit.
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
            // The exclusions above refuse two targets at once, and this check refuses none at all.
            // Together they leave exactly one for the command to act on.
            if (!front->bundleId && !front->agent && !front->none) {
                throw CLI::RequiredError("BUNDLE_ID, --agent or --none");
            }
            result = [f = *front](ScenarioRunner& runner) {
                auto& workspace = runner.desktop().workspace();
                if (f.none) {
                    workspace.deactivateAll();
                    return;
                }
                // Either step can fail: there may be no such process, or the workspace may not
                // activate it. Both are reported as the same failed requirement, and activate is
                // not reached without a pid.
                auto pid = f.agent ? workspace.agentPid() : workspace.pidOf(*f.bundleId);
                if (!pid || !workspace.activate(*pid)) {
                    runner.require(
                        false, "a running " + (f.agent ? std::string("agent") : *f.bundleId) + " to bring to the front",
                        "none runs");
                }
            };
        });
    }

    // agent
    auto* agent = parser.add_subcommand("agent", "the agent process")->require_subcommand(1, 1);
    agent->add_subcommand("launch", "launch the agent")->callback([&result] {
        result = [](ScenarioRunner& runner) { runner.launchAgent(); };
    });

    // companion
    auto* companion = parser.add_subcommand("companion", "play the companion app's part")->require_subcommand(1, 1);
    // Leaves the edition empty when the option is missing instead of filling in a default, because
    // the forms differ there: "launch" then takes direct, while "quit" takes both editions.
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
            // Without --edition both conditions hold and both identifiers are listed; with it only
            // the matching one is.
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
        command->add_option("--object", post->object, "the notification's object");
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
            // The value is built during the parse, when the group has ensured that one of the
            // typed options is set. The command then carries the finished value and not the
            // options.
            result = [k = *key, v = value->value()](ScenarioRunner& runner) {
                // Changes this one key through a merge. An entry with a value sets the key and one
                // with nullopt removes it, which is how "companion remove" uses the same call. Any
                // result but written counts as a failure.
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
                // Showing is no check: an unreadable file or an absent key is noted in the
                // transcript and leaves the failure count alone.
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
        auto after = std::make_shared<std::optional<std::string>>();
        auto* command = parser.add_subcommand("admin", "how the administrator answers the next prompts");
        command->add_option("ANSWER", *answer)->required()->check(CLI::IsMember({"approve", "decline", "fail"}));
        command->add_option("--after", *after, "how long the user takes to answer");
        command->callback([answer, after, &result] {
            auto span = *after ? parseDuration(**after) : platform::Duration::zero();
            if (!span) throw CLI::ValidationError("--after", "expected a duration such as 2s, got " + **after);
            // The check on ANSWER lets only three words through, so the last branch can stand for
            // "fail" without testing for it.
            AdministratorAnswer value = *answer == "approve"   ? AdministratorAnswer::approve
                                        : *answer == "decline" ? AdministratorAnswer::decline
                                                               : AdministratorAnswer::fail;
            result = [value, duration = *span](ScenarioRunner& runner) {
                // Both settings are replaced each time. A later "admin approve" without --after
                // therefore sets the time taken back to zero, even if the line before gave one.
                runner.desktop().appleScripts().setAdministratorAnswer(value);
                runner.desktop().appleScripts().setPromptDuration(duration);
            };
        });
    }

    // hardware
    {
        auto fn = std::make_shared<bool>(false);
        auto* command = parser.add_subcommand("click", "a left click in the frontmost application");
        command->add_flag("--fn", *fn, "with the Fn key held");
        command->callback([fn, &result] {
            result = [withFn = *fn](ScenarioRunner& runner) { runner.desktop().events().click(withFn); };
        });
    }
    {
        auto direction = std::make_shared<std::string>();
        auto* command = parser.add_subcommand("mouse", "press or release the left button");
        command->add_option("DIRECTION", *direction)->required()->check(CLI::IsMember({"down", "up"}));
        command->callback([direction, &result] {
            result = [down = *direction == "down"](ScenarioRunner& runner) {
                if (down) {
                    runner.desktop().events().leftMouseDown();
                } else {
                    runner.desktop().events().leftMouseUp();
                }
            };
        });
    }
    {
        struct Held {
            bool fn = false, shift = false, control = false, option = false, command = false, capsLock = false;
        };
        auto held = std::make_shared<Held>();
        auto* command = parser.add_subcommand("modifiers", "set the modifier keys held (none: all released)");
        command->add_flag("--fn", held->fn, "the Fn key");
        command->add_flag("--shift", held->shift, "Shift");
        command->add_flag("--control", held->control, "Control");
        command->add_flag("--option", held->option, "Option");
        command->add_flag("--command", held->command, "Command");
        command->add_flag("--caps-lock", held->capsLock, "Caps Lock on");
        command->callback([held, &result] {
            // Builds the complete set of held keys, not a change to it: "modifiers --shift" after
            // "modifiers --fn" passes Shift alone, and "modifiers" without flags passes 0, which
            // releases them all.
            std::uint64_t flags = (held->fn ? kFunctionKeyFlag : 0) | (held->shift ? kShiftFlag : 0) |
                                  (held->control ? kControlFlag : 0) | (held->option ? kOptionFlag : 0) |
                                  (held->command ? kCommandFlag : 0) | (held->capsLock ? kCapsLockFlag : 0);
            result = [flags](ScenarioRunner& runner) { runner.desktop().events().flagsChanged(flags); };
        });
    }

    // time
    {
        auto span = std::make_shared<std::string>();
        auto* command = parser.add_subcommand("wait", "let time pass");
        command->add_option("DURATION", *span)->required();
        command->callback([span, &result] {
            auto duration = parseDuration(*span);
            if (!duration) throw CLI::ValidationError("DURATION", "expected a duration such as 0.5s, got " + *span);
            // Runs the desktop for the full duration whatever happens in it, unlike --within,
            // which stops as soon as its condition holds.
            result = [d = *duration](ScenarioRunner& runner) { runner.desktop().runFor(d); };
        });
    }

    // checks
    auto* expect = parser.add_subcommand("expect", "check what the agent did")->require_subcommand(1, 1);
    {
        auto state = std::make_shared<std::string>();
        auto within = std::make_shared<std::optional<std::string>>();
        auto* command = expect->add_subcommand("agent", "the agent process runs or has terminated");
        command->add_option("STATE", *state)->required()->check(CLI::IsMember({"running", "terminated"}));
        command->add_option("--within", *within, "wait up to this long for it");
        command->callback([state, within, &result] {
            auto span = *within ? parseDuration(**within) : platform::Duration::zero();
            if (!span) throw CLI::ValidationError("--within", "expected a duration such as 5s, got " + **within);
            result = [wantRunning = *state == "running", s = *span](ScenarioRunner& runner) {
                auto& desktop = runner.desktop();
                // The two states are asked for separately because they are not opposites: an agent
                // that was never launched is neither running nor terminated. "expect agent
                // terminated" fails for it, and the message then says "not launched".
                auto holds = [&] { return wantRunning ? desktop.isAgentRunning() : desktop.hasAgentTerminated(); };
                waitFor(desktop, s, holds);
                std::string actual = desktop.isAgentRunning()       ? "running"
                                     : desktop.hasAgentTerminated() ? "terminated"
                                                                    : "not launched";
                runner.expectThat(holds(), wantRunning ? "agent running" : "agent terminated", actual);
            };
        });
    }
    {
        struct Posted {
            std::string name;
            std::optional<std::string> object;
            std::optional<std::size_t> count;
            std::optional<std::string> within;
        };
        auto posted = std::make_shared<Posted>();
        auto* command = expect->add_subcommand("posted", "the agent posted a distributed notification");
        command->add_option("NAME", posted->name)->required();
        command->add_option("--object", posted->object, "with this object");
        command->add_option("--count", posted->count, "exactly this many times (default: at least once)");
        command->add_option("--within", posted->within, "wait up to this long for it");
        command->callback([posted, &result] {
            auto span = posted->within ? parseDuration(*posted->within) : platform::Duration::zero();
            if (!span) throw CLI::ValidationError("--within", "expected a duration such as 5s, got " + *posted->within);
            result = [p = *posted, s = *span](ScenarioRunner& runner) {
                // Goes through the agent's notifications again on each call, as more may be posted
                // during the wait. Without --object a notification counts whatever its object is,
                // so leaving the option out does not ask for one without an object.
                auto count = [&] {
                    const auto& all = runner.desktop().notifications().postedByAgent();
                    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& n) {
                        return n.notification.name == p.name && (!p.object || n.notification.object == p.object);
                    }));
                };
                auto holds = [&] { return p.count ? count() == *p.count : count() > 0; };
                waitFor(runner.desktop(), s, holds);
                runner.expectThat(
                    holds(),
                    "posted " + p.name +
                        (p.count ? " " + std::to_string(*p.count) + " time(s)" : std::string(" at least once")),
                    std::to_string(count()) + " time(s)");
            };
        });
    }
    addCountedExpect(expect, "stdout", "a line on standard output", EffectKind::standardOutput, result);
    addCountedExpect(expect, "log", "a line in the system log", EffectKind::systemLog, result);
    {
        auto key = std::make_shared<std::string>();
        auto value = std::make_shared<TypedValue>();
        auto absent = std::make_shared<bool>(false);
        auto within = std::make_shared<std::optional<std::string>>();
        auto* command = expect->add_subcommand("setting", "a settings key as the companion reads it from the file");
        command->add_option("KEY", *key)->required();
        // The flag joins the group of typed values, so exactly one of --string, --int, --bool,
        // --real and --absent must be given.
        value->addOptions(command)->add_flag("--absent", *absent, "the key holds nothing");
        command->add_option("--within", *within, "wait up to this long for it (the agent writes within a second)");
        command->callback([key, value, absent, within, &result] {
            std::optional<platform::Value> wanted;
            // value() may be called only when a typed option was given, which the group ensures
            // whenever --absent was not. An empty wanted value stands for absence from here on.
            if (!*absent) wanted = value->value();
            // withinSpan runs here in the callback, while the capture is built, so a bad duration
            // is an error of the line and not of the running command.
            result = [k = *key, wanted, span = scenario::withinSpan(*within)](ScenarioRunner& runner) {
                // Reads the file afresh for each test, because the agent may write it during the
                // wait. The value found is copied out, since the pointer leads into content that
                // goes away when this returns.
                auto actual = [&]() -> std::optional<platform::Value> {
                    auto content = runner.companionSettings().file().read();
                    const platform::Value* found = platform::find(*content.values, k);
                    return found ? std::optional<platform::Value>(*found) : std::nullopt;
                };
                // Compares two optionals: both empty is a match, which is what --absent asks for,
                // and one empty against one filled is not.
                auto holds = [&] { return actual() == wanted; };
                waitFor(runner.desktop(), span, holds);
                auto now = actual();
                runner.expectThat(holds(), k + " = " + (wanted ? platform::describe(*wanted) : std::string("(absent)")),
                                  now ? platform::describe(*now) : std::string("(absent)"));
            };
        });
    }

    // These add further commands to the parser, some as forms of "companion" and "expect", and
    // store into the same result. They must come before the check of the second word below, which
    // would otherwise call their forms unknown.
    scenario::addLocationCommands(parser, companion, expect, result);
    scenario::addWindowCommands(parser, expect, result);
    scenario::addPermissionCommands(parser, expect, result);
    scenario::addKeyboardCommands(parser, companion, expect, result);
    scenario::addQueueCommands(parser, result);

    std::string_view rest = trim(line.substr(first.size()));
    std::string_view second = rest.substr(0, rest.find_first_of(" \t"));
    // A command made of forms ("companion post", "input select") names the form that is wrong.
    auto forms = parser.get_subcommand(std::string(first))->get_subcommands([](CLI::App*) { return true; });
    bool isForm = std::any_of(forms.begin(), forms.end(), [&](CLI::App* form) { return form->get_name() == second; });
    // Three cases are left to the parser: a command without forms, whose second word is an
    // argument ("wait 5s"), a missing second word, and an option in its place. "companion stop" is
    // caught here, and as it matches no form the message lists all those of "companion".
    if (!forms.empty() && !second.empty() && !second.starts_with("-") && !isForm) {
        return {nullptr,
                inQuotes(std::string(first) + " " + std::string(second)) + " is not a command; " + usageFor(line)};
    }

    try {
        // The false says that the text holds no program name, so the first word is taken as the
        // command.
        parser.parse(std::string(line), false);
    } catch (const CLI::ParseError& error) {
        std::string message = error.what();
        if (message.empty()) message = "the command is incomplete";
        return {nullptr, message + "; " + usageFor(line)};
    }
    // A form that parses but stores no command is reported here. Returned as it is, it would look
    // like a blank line and be skipped without a word.
    if (!result) return {nullptr, "the command is incomplete; " + usageFor(line)};
    return {result, std::nullopt};
}

// Lists each line of the synopses, indented by two blanks, in the order of the table. A command
// added to kCommands shows up here and in the error messages without further work.
std::string scenarioLanguageHelp() {
    std::string out = "Scenario commands (one a line; # starts a comment):\n";
    for (const auto& command : kCommands) {
        std::string_view synopsis = command.synopsis;
        while (!synopsis.empty()) {
            auto end = synopsis.find('\n');
            out += "  ";
            out += synopsis.substr(0, end);
            out += '\n';
            if (end == std::string_view::npos) break;
            synopsis.remove_prefix(end + 1);
        }
    }
    return out;
}

// Keeps references to the desktop and the transcript, so both must outlive the runner. From here
// on each effect is written to the transcript as it happens, between the lines that the commands
// write themselves.
ScenarioRunner::ScenarioRunner(Desktop& desktop, platform::DelegateFactory makeDelegate, std::ostream& transcript)
    : desktop_(desktop), makeDelegate_(std::move(makeDelegate)), transcript_(transcript) {
    desktop_.effects().setListener([this](const Effect& effect) { transcript_ << formatEffect(effect) << '\n'; });
}

// The listener holds a pointer to this runner, while the desktop lives on. Left in place, the next
// effect would call into a destroyed object.
ScenarioRunner::~ScenarioRunner() { desktop_.effects().setListener(nullptr); }

void ScenarioRunner::launchAgent() {
    // Noted first, so that the line stands in the transcript before any effect the launch itself
    // produces.
    note("agent launches");
    desktop_.launchAgent(makeDelegate_);
}

CompanionSettings& ScenarioRunner::companionSettings() {
    // Another process's view of the suite: its own reads and writes, straight to the file.
    if (!companionSettings_) {
        companionSettings_ = std::make_unique<CompanionSettings>(suiteFilePath(desktop_.home(), kCompanionSuite));
    }
    return *companionSettings_;
}

// Writes to the transcript only; neither the failure count nor standard error is touched.
void ScenarioRunner::note(std::string_view text) { transcript_ << formatTime(desktop_.now()) << " · " << text << '\n'; }

// For a step that has to work for the scenario to make sense. It is silent when the step worked,
// where expectThat would write a check mark. A failure is counted, but nothing is thrown, so the
// calling command goes on after it.
void ScenarioRunner::require(bool holds, std::string_view what, std::string_view actual) {
    if (!holds) expectThat(false, what, actual);
}

void ScenarioRunner::expectThat(bool holds, std::string_view what, std::string_view actual) {
    if (holds) {
        transcript_ << formatTime(desktop_.now()) << " ✓ " << what << '\n';
        return;
    }
    // Not reset anywhere here, so it adds up over all that this runner executes. The scenario goes
    // on after a failure, and the count becomes the result at the end.
    ++failures_;
    transcript_ << formatTime(desktop_.now()) << " ✗ expected " << what << ", got " << actual << '\n';
    // The location comes from the last call of execute, which makes the message read like
    // "demo.txt:12: expected ...". Standard error thus holds the failures alone, while the
    // transcript has them in the order of events.
    std::cerr << location_ << ": expected " << what << ", got " << actual << '\n';
}

int ScenarioRunner::execute(const ScenarioCommand& command, std::size_t line, std::string_view sourceName,
                            std::string_view text) {
    // Set before the command runs, because a failing expectation inside it reads the location.
    location_ = std::string(sourceName) + ":" + std::to_string(line);
    transcript_ << formatTime(desktop_.now()) << " > " << trim(text) << '\n';
    command(*this);
    // Whatever the command set off at this moment (events, notifications) is delivered now.
    desktop_.runDue();
    // The same whether or not the command's expectations held; callers look at failures_ for that.
    return 0;
}

// Returns 2 when a line does not parse, 1 when an expectation failed and 0 otherwise. All lines
// are parsed first, so a mistake in the last one keeps the first from running, and every wrong
// line is reported in one go.
int ScenarioRunner::runText(std::string_view text, std::string_view sourceName) {
    struct Line {
        std::size_t number;
        std::string text;
        ScenarioCommand command;
    };
    std::vector<Line> lines;
    std::size_t number = 0;
    bool wrong = false;
    std::istringstream input{std::string(text)};
    for (std::string raw; std::getline(input, raw);) {
        // Counts blank lines and comments too, so that the numbers in messages match those of the
        // source text.
        ++number;
        auto parsed = parseScenarioLine(raw);
        if (parsed.error) {
            std::cerr << sourceName << ":" << number << ": " << *parsed.error << '\n';
            wrong = true;
            continue;
        }
        // Blank lines and comments parse to no command and are dropped. The raw line is kept next
        // to the command for the transcript.
        if (parsed.command) lines.push_back(Line{number, raw, std::move(parsed.command)});
    }
    if (wrong) return 2;
    // Runs every line even after a failed expectation, so one run reports all the failures.
    for (const auto& line : lines) execute(line.command, line.number, sourceName, line.text);
    if (failures_ > 0) {
        std::cerr << sourceName << ": " << failures_ << " expectation(s) failed\n";
        return 1;
    }
    return 0;
}

// Takes commands as they arrive and keeps the desktop going in between. A line that does not parse
// is reported and skipped, so one typing mistake does not end the session, and it leaves the
// result alone: 1 after a failed expectation, otherwise 0.
int ScenarioRunner::runConsole(int inputFd) {
    // The descriptor is read directly: a buffered stream would hold lines that poll() cannot
    // see, and they would wait for the next keystroke.
    std::size_t number = 0;
    // Bytes read but not yet executed: perhaps several lines, perhaps the start of one. Lines are
    // cut off one at a time, with the due work run before each.
    std::string buffered;
    bool atEnd = false;
    // Goes on after the end of input until the buffer is empty, so a last line without a newline
    // is still executed.
    while (!atEnd || !buffered.empty()) {
        desktop_.runDue();
        auto newline = buffered.find('\n');
        if (newline == std::string::npos && !atEnd) {
            // With nothing scheduled, -1 lets poll wait for input without limit.
            int timeoutMs = -1;
            if (auto next = desktop_.scheduler().nextDue()) {
                auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*next - desktop_.now()).count();
                // Work that is overdue gives 0 and the wait is capped at 1000 ms; work due in 3.5
                // s is reached by waiting a second and looking at the schedule again. The clamp is
                // done in long long, ahead of the cast, so that a distant moment cannot overflow
                // the int.
                timeoutMs = static_cast<int>(std::clamp<long long>(wait, 0, 1000));
            }
            pollfd descriptor{inputFd, POLLIN, 0};
            // After a timeout the loop starts over, and runDue at its top does the work the wait
            // was for.
            if (poll(&descriptor, 1, timeoutMs) <= 0) continue;
            char chunk[4096];
            ssize_t got = read(inputFd, chunk, sizeof chunk);
            // Both the end of input and a read error end the reading; what is already buffered is
            // still executed.
            if (got <= 0) {
                atEnd = true;
            } else {
                buffered.append(chunk, static_cast<std::size_t>(got));
            }
            continue;
        }
        std::string raw = buffered.substr(0, newline);
        // Without a newline this is the rest of the input and the buffer is emptied. npos + 1
        // would be 0 and erase nothing, and the same line would run again and again.
        buffered.erase(0, newline == std::string::npos ? buffered.size() : newline + 1);
        ++number;
        auto parsed = parseScenarioLine(raw);
        if (parsed.error) {
            std::cerr << "console:" << number << ": " << *parsed.error << '\n';
            continue;
        }
        if (parsed.command) execute(parsed.command, number, "console", raw);
    }
    return failures_ > 0 ? 1 : 0;
}

}  // namespace sim

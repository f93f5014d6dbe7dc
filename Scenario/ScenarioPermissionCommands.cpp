// Scenario commands for what the permission checks read (protected files, the window list and
// screen recording, the system version) and for the effects of the settings operations (opened
// addresses, revealed files, scripts, screen-capture requests).
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Scenario/ScenarioCommands.h"
#include "Sim/SimAppleScripts.h"
#include "Sim/SimSystem.h"
#include "Sim/SimWindowServer.h"
#include "Sim/SimWorkspace.h"

namespace sim::scenario {

namespace {

// "10.15", "11", "14.5.1": one to three dot-separated numbers.
std::optional<platform::OperatingSystemVersion> parseVersion(std::string_view text) {
    int parts[3] = {0, 0, 0};
    std::size_t count = 0;
    while (count < 3) {
        auto dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), parts[count]);
        if (part.empty() || error != std::errc() || end != part.data() + part.size() || parts[count] < 0) {
            return std::nullopt;
        }
        ++count;
        if (dot == std::string_view::npos) return platform::OperatingSystemVersion{parts[0], parts[1], parts[2]};
        text.remove_prefix(dot + 1);
    }
    return std::nullopt;
}

std::string versionText(const platform::OperatingSystemVersion& version) {
    std::string out = std::to_string(version.major) + "." + std::to_string(version.minor);
    if (version.patch != 0) out += "." + std::to_string(version.patch);
    return out;
}

// A path in the simulated home when it starts with "~".
std::string expandHome(const Desktop& desktop, const std::string& path) {
    if (path == "~") return desktop.home().string();
    if (path.starts_with("~/")) return (desktop.home() / path.substr(2)).string();
    return path;
}

// The process a window-list command names: an application by bundle identifier, or the agent.
std::optional<platform::ProcessId> ownerOf(ScenarioRunner& runner, const std::optional<std::string>& bundleId,
                                           bool agent) {
    auto& workspace = runner.desktop().workspace();
    auto pid = agent ? workspace.agentPid() : workspace.pidOf(*bundleId);
    if (!pid) {
        runner.require(false, "a running " + (agent ? std::string("agent") : *bundleId) + " to own the window",
                       "none runs");
    }
    return pid;
}

struct OwnerOptions {
    std::optional<std::string> bundleId;
    bool agent = false;

    void add(CLI::App* command) {
        auto* id = command->add_option("BUNDLE_ID", bundleId, "the application that owns the windows");
        command->add_flag("--agent", agent, "the agent's own windows")->excludes(id);
    }
    void validate() const {
        if (!bundleId && !agent) throw CLI::RequiredError("BUNDLE_ID or --agent");
    }
};

// An expectation on how often the agent caused an effect, optionally with a detail.
struct CountedOptions {
    std::optional<std::size_t> count;
    std::optional<platform::Duration> within;

    void add(CLI::App* command) {
        addCount(command, count);
        addWithin(command, within);
    }
};

// $AGENT_BUNDLE in the subject stands for the agent bundle's path.
ScenarioCommand countedExpectation(EffectKind kind, const std::optional<std::string>& subject,
                                   std::optional<std::string> detail, const CountedOptions& options,
                                   const std::string& what) {
    return [=, span = options.within.value_or(platform::Duration::zero())](ScenarioRunner& runner) {
        auto wanted = subject ? std::optional<std::string>(runner.expand(*subject)) : std::nullopt;
        auto count = [&] {
            std::size_t n = 0;
            for (const auto& effect : runner.desktop().effects().all()) {
                if (effect.kind != kind) continue;
                if (wanted && effect.subject != *wanted) continue;
                if (detail && effect.detail != *detail) continue;
                ++n;
            }
            return n;
        };
        auto holds = [&] { return options.count ? count() == *options.count : count() > 0; };
        waitFor(runner.desktop(), span, holds);
        runner.expectThat(holds(),
                          runner.expand(what) + (options.count ? " " + std::to_string(*options.count) + " time(s)"
                                                               : std::string(" at least once")),
                          std::to_string(count()) + " time(s)");
    };
}

}  // namespace

void addPermissionCommands(CLI::App& parser, ScenarioCommand& result) {
    // files
    {
        auto state = std::make_shared<std::string>();
        auto path = std::make_shared<std::string>();
        auto* command = parser.add_subcommand("files", "whether the agent may open a protected file for reading");
        command->add_option("STATE", *state)->required()->check(CLI::IsMember({"readable", "unreadable"}));
        command->add_option("PATH", *path, "an absolute path, or one below the home as ~/...")->required();
        command->callback([state, path, &result] {
            if (!path->starts_with("/") && !path->starts_with("~")) {
                throw CLI::ValidationError("PATH", "expected an absolute path or ~/..., got " + *path);
            }
            result = [readable = *state == "readable", p = *path](ScenarioRunner& runner) {
                auto full = expandHome(runner.desktop(), p);
                runner.desktop().system().setReadable(full, readable);
                runner.note(full + (readable ? " readable" : " unreadable"));
            };
        });
    }

    // screen-recording
    {
        auto state = std::make_shared<std::string>();
        auto* command = parser.add_subcommand("screen-recording", "the agent's screen-recording permission");
        command->add_option("STATE", *state, "grant, withdraw, or reset (undecided: the next request asks)")
            ->required()
            ->check(CLI::IsMember({"grant", "withdraw", "reset"}));
        command->callback([state, &result] {
            auto permission = *state == "grant"      ? ScreenRecordingPermission::granted
                              : *state == "withdraw" ? ScreenRecordingPermission::denied
                                                     : ScreenRecordingPermission::undecided;
            result = [permission, s = *state](ScenarioRunner& runner) {
                runner.desktop().windowServer().setScreenRecording(permission);
                runner.note(s == "grant"      ? "screen recording granted"
                            : s == "withdraw" ? "screen recording withdrawn"
                                              : "screen recording undecided");
            };
        });
    }

    // applescript
    {
        auto* scripts = parser.add_subcommand("applescript", "how the platform makes AppleScript objects")
                            ->require_subcommand(1, 1);
        scripts->add_subcommand("fail-next", "the next script object cannot be made")->callback([&result] {
            result = [](ScenarioRunner& runner) {
                runner.desktop().appleScripts().failNextScriptCreation();
                runner.note("the next AppleScript cannot be made");
            };
        });
    }

    // window-list
    auto* windowList = parser.add_subcommand("window-list", "the windows on screen, as the window server lists them")
                           ->require_subcommand(1, 1);
    {
        struct Add {
            OwnerOptions owner;
            std::optional<std::string> title;
            bool emptyTitle = false;
            std::int32_t layer = 0;
        };
        auto add = std::make_shared<Add>();
        auto* command = windowList->add_subcommand("add", "a window of an application, in front of its layer");
        add->owner.add(command);
        auto* title =
            command->add_option("--title", add->title, "its title (none: the window has no title)")->type_name("TEXT");
        // The same as --title "": kept for scenarios written before empty texts were words.
        command->add_flag("--empty-title", add->emptyTitle, "its title is the empty text")->excludes(title);
        command->add_option("--layer", add->layer, "its layer (0 normal, 20 the Dock, 25 the menu bar)")
            ->type_name("N")
            ->check(integerIn(INT32_MIN, INT32_MAX));
        command->callback([add, &result] {
            add->owner.validate();
            if (add->emptyTitle) add->title = std::string();
            result = [a = *add](ScenarioRunner& runner) {
                auto pid = ownerOf(runner, a.owner.bundleId, a.owner.agent);
                if (!pid) return;
                WindowSpec spec;
                spec.owner = *pid;
                spec.title = a.title;
                spec.layer = a.layer;
                auto number = runner.desktop().windowServer().addWindow(spec);
                runner.note("window " + std::to_string(number) + " of pid " + std::to_string(*pid) +
                            (a.title ? " titled " + inQuotes(*a.title) : std::string(" without title")));
            };
        });
    }
    {
        auto owner = std::make_shared<OwnerOptions>();
        auto* command = windowList->add_subcommand("remove", "close every window of an application");
        owner->add(command);
        command->callback([owner, &result] {
            owner->validate();
            result = [o = *owner](ScenarioRunner& runner) {
                auto pid = ownerOf(runner, o.bundleId, o.agent);
                if (!pid) return;
                auto removed = runner.desktop().windowServer().removeWindowsOf(*pid);
                runner.require(removed > 0, "a window of pid " + std::to_string(*pid) + " to remove", "it has none");
            };
        });
    }
    for (const char* state : {"fail", "work"}) {
        auto* command = windowList->add_subcommand(
            state, std::string(state) == "fail" ? "the platform gives no window list" : "the window list again");
        command->callback([fails = std::string(state) == "fail", &result] {
            result = [fails](ScenarioRunner& runner) { runner.desktop().windowServer().setWindowListFails(fails); };
        });
    }

    // os
    {
        auto version = std::make_shared<std::string>();
        auto* command = parser.add_subcommand("os", "the system version the agent runs on");
        command->add_option("VERSION", *version, "10.14, 10.15, 11, 14.5, ...")->required();
        command->callback([version, &result] {
            auto parsed = parseVersion(*version);
            if (!parsed)
                throw CLI::ValidationError("VERSION", "expected a version such as 10.15 or 14.5, got " + *version);
            result = [v = *parsed](ScenarioRunner& runner) {
                runner.desktop().system().setOperatingSystemVersion(v);
                runner.note("macOS " + versionText(v));
            };
        });
    }
}

void addPermissionChecks(CLI::App* expect, ScenarioCommand& result) {
    {
        auto paths = std::make_shared<std::vector<std::string>>();
        auto* command = expect->add_subcommand(
            "files-tried",
            "the files the agent tried to open for reading since the last such expect, exactly these in this order");
        command->add_option("PATH", *paths, "absolute, or below the home as ~/...; none: no file was tried");
        command->callback([paths, &result] {
            result = [p = *paths](ScenarioRunner& runner) {
                std::vector<std::string> wanted;
                for (const auto& path : p) wanted.push_back(expandHome(runner.desktop(), runner.expand(path)));
                auto tried = runner.filesTriedSinceLastAsked();
                auto listed = [](const std::vector<std::string>& all) {
                    std::string out;
                    for (const auto& path : all) out += (out.empty() ? "" : ", ") + path;
                    return out.empty() ? std::string("none") : out;
                };
                runner.expectThat(tried == wanted, "files tried: " + listed(wanted), listed(tried));
            };
        });
    }
    {
        auto address = std::make_shared<std::string>();
        auto options = std::make_shared<CountedOptions>();
        auto* command = expect->add_subcommand("url", "the agent opened an address");
        command->add_option("ADDRESS", *address, "the exact address")->required();
        options->add(command);
        command->callback([address, options, &result] {
            result = countedExpectation(EffectKind::urlOpened, *address, std::nullopt, *options, "opened " + *address);
        });
    }
    {
        auto path = std::make_shared<std::string>();
        auto options = std::make_shared<CountedOptions>();
        auto* command = expect->add_subcommand("revealed", "the agent revealed a file in the file manager");
        command->add_option("PATH", *path, "the exact path")->required();
        options->add(command);
        command->callback([path, options, &result] {
            result = countedExpectation(EffectKind::fileRevealed, *path, std::nullopt, *options, "revealed " + *path);
        });
    }
    {
        auto text = std::make_shared<std::string>();
        auto outcome = std::make_shared<std::optional<std::string>>();
        auto options = std::make_shared<CountedOptions>();
        auto* command = expect->add_subcommand("script", "the agent ran a script");
        command->add_option("TEXT", *text, "the exact script source")->required();
        command->add_option("--outcome", *outcome, "succeeded, declined (by the administrator) or failed")
            ->check(CLI::IsMember({"succeeded", "declined", "failed"}));
        options->add(command);
        command->callback([text, outcome, options, &result] {
            // The transcript names an outcome with the same word.
            std::optional<std::string> detail = *outcome;
            result = countedExpectation(EffectKind::scriptRun, *text, detail, *options,
                                        "script " + inQuotes(*text) + (detail ? " (" + *detail + ")" : std::string()));
        });
    }
    {
        auto options = std::make_shared<CountedOptions>();
        auto* command = expect->add_subcommand("capture-request", "the agent asked for screen recording");
        options->add(command);
        command->callback([options, &result] {
            result = countedExpectation(EffectKind::screenCaptureRequested, std::nullopt, std::nullopt, *options,
                                        "a screen-capture request");
        });
    }
}

}  // namespace sim::scenario

// Scenario commands for the keyboard: keys and typing, the taps, the companion's keyboard
// settings, and what an application typed.
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Companion/CompanionSettings.h"
#include "Scenario/ScenarioCommands.h"
#include "Sim/KeyboardLayout.h"
#include "Sim/SimEvents.h"

namespace sim::scenario {

namespace {

// The modifier options a key command takes.
struct ModifierOptions {
    bool shift = false, control = false, option = false, command = false, fn = false, capsLock = false;

    // In the order a synopsis lists them; `with` starts each description ("with ").
    void addTo(CLI::App* command, const std::string& with) {
        command->add_flag("--fn", fn, with + "Fn");
        command->add_flag("--shift", shift, with + "Shift");
        command->add_flag("--control", control, with + "Control");
        command->add_flag("--option", option, with + "Option");
        command->add_flag("--command", this->command, with + "Command");
        command->add_flag("--caps-lock", capsLock, with + "Caps Lock on");
    }

    std::uint64_t flags() const {
        return (shift ? platform::kShiftFlag : 0) | (control ? platform::kControlFlag : 0) |
               (option ? platform::kOptionFlag : 0) | (command ? platform::kCommandFlag : 0) |
               (fn ? platform::kFunctionKeyFlag : 0) | (capsLock ? platform::kCapsLockFlag : 0);
    }
};

// A key named by its character or by its virtual key code.
struct KeyChoice {
    std::optional<std::string> character;
    std::optional<std::uint16_t> code;

    void addTo(CLI::App* command) {
        auto* key = command->add_option("KEY", character, "the character the key types on the ANSI layout");
        command->add_option("--code", code, "the virtual key code instead (e.g. 37 for L)")
            ->check(wholeNumber(0, 0xFFFF))
            ->excludes(key);
    }

    // The stroke without the modifiers held at the time; a wrong key is a parse error.
    KeyStroke stroke(std::uint64_t modifiers) const {
        if (code) return strokeForKeyCode(*code, modifiers);
        if (!character) throw CLI::RequiredError("KEY or --code");
        auto stroke = strokeForCharacter(*character, modifiers);
        if (!stroke || (stroke->keyCode == kSpaceKeyCode && *character != " ")) {
            throw CLI::ValidationError(
                "KEY", "expected one character of the ANSI layout (or --code N), got " + inQuotes(*character));
        }
        return *stroke;
    }
};

// The characters of a text, one code point each; empty for text that is not UTF-8.
std::vector<std::string> codePoints(const std::string& text) {
    std::vector<std::string> out;
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t offset = 0; offset < length;) {
        std::int32_t start = offset;
        UChar32 codePoint = 0;
        U8_NEXT(text.data(), offset, length, codePoint);
        if (codePoint < 0) return {};
        out.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
    }
    return out;
}

// Presses and releases a key, with the modifiers it needs held around it as a user would.
void pressKey(Desktop& desktop, const KeyStroke& stroke, std::size_t repeats, platform::Duration hold) {
    auto& events = desktop.events();
    std::uint64_t held = events.modifierFlags();
    bool changesModifiers = (stroke.modifierFlags & ~held) != 0;
    if (changesModifiers) events.flagsChanged(held | stroke.modifierFlags);
    desktop.runDue();
    events.keyDown(stroke);
    desktop.runDue();
    KeyStroke repeat = stroke;
    repeat.isARepeat = true;
    for (std::size_t i = 0; i < repeats; ++i) {
        // The platform's initial repeat delay, then its repeat rate.
        desktop.runFor(i == 0 ? platform::seconds(0.5) : platform::seconds(0.1));
        events.keyDown(repeat);
        desktop.runDue();
    }
    desktop.runFor(hold);
    events.keyUp(stroke);
    desktop.runDue();
    if (changesModifiers) events.flagsChanged(held);
}

}  // namespace

void addKeyboardCommands(CLI::App& parser, CLI::App* companion, ScenarioCommand& result) {
    // the mouse and the modifiers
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
        auto where = std::make_shared<std::string>();
        auto* command = parser.add_subcommand("pointer", "where the mouse pointer is, in screen points, or unknown");
        command->add_option("LOCATION", *where, "X,Y such as 300,200, or none")->required()->type_name("X,Y|none");
        command->callback([where, &result] {
            std::optional<platform::Point> location;
            if (*where != "none") {
                auto comma = where->find(',');
                auto x = comma == std::string::npos ? std::nullopt : parseFiniteReal(where->substr(0, comma));
                auto y = comma == std::string::npos ? std::nullopt : parseFiniteReal(where->substr(comma + 1));
                if (!x || !y || std::fabs(*x) > kMaxPoints || std::fabs(*y) > kMaxPoints) {
                    throw CLI::ValidationError(
                        "LOCATION", "expected X,Y in points such as 300,200, or none, got " + inQuotes(*where));
                }
                location = platform::Point{*x, *y};
            }
            result = [location, text = *where](ScenarioRunner& runner) {
                runner.desktop().events().setPointerLocation(location);
                runner.note(location ? "pointer at " + text : std::string("pointer location unknown"));
            };
        });
    }
    {
        auto held = std::make_shared<ModifierOptions>();
        auto* command = parser.add_subcommand("modifiers", "set the modifier keys held (none: all released)");
        held->addTo(command, "");
        command->callback([held, &result] {
            result = [flags = held->flags()](ScenarioRunner& runner) { runner.desktop().events().flagsChanged(flags); };
        });
    }

    // key
    auto* key = parser.add_subcommand("key", "press or release a key")->require_subcommand(1, 1);
    for (const char* form : {"down", "up", "press"}) {
        struct Key {
            KeyChoice choice;
            ModifierOptions modifiers;
            bool repeat = false, unconvertible = false;
            std::size_t repeats = 0;
        };
        auto options = std::make_shared<Key>();
        std::string name = form;
        auto* command = key->add_subcommand(name, name == "down" ? "a key goes down"
                                                  : name == "up" ? "a key comes up"
                                                                 : "a key goes down and comes up 50 ms later");
        options->choice.addTo(command);
        options->modifiers.addTo(command, "with ");
        if (name == "down") command->add_flag("--repeat", options->repeat, "an automatic repeat of a held key");
        if (name == "press") {
            command->add_option("--repeats", options->repeats, "held until it repeats N times")
                ->type_name("N")
                ->check(wholeNumber(0, kMaxRepeats));
        }
        command->add_flag("--unconvertible", options->unconvertible,
                          "an event the platform cannot make a key event of");
        command->callback([options, name, &result] {
            KeyChoice choice = options->choice;
            (void)choice.stroke(0);  // a wrong key fails when the line is read
            result = [o = *options, name](ScenarioRunner& runner) {
                auto& events = runner.desktop().events();
                KeyStroke stroke = o.choice.stroke(events.modifierFlags() | o.modifiers.flags());
                stroke.isConvertible = !o.unconvertible;
                if (name == "press") {
                    pressKey(runner.desktop(), stroke, o.repeats, platform::seconds(0.05));
                } else if (name == "down") {
                    stroke.isARepeat = o.repeat;
                    events.keyDown(stroke);
                } else {
                    events.keyUp(stroke);
                }
            };
        });
    }

    // type
    {
        struct Type {
            std::string text;
            std::optional<platform::Duration> interval;
        };
        auto options = std::make_shared<Type>();
        auto* command = parser.add_subcommand("type", "type a text, one key a character");
        command->add_option("TEXT", options->text, "the text; characters off the ANSI layout come from an input method")
            ->required();
        addDuration(command, "--interval", options->interval, "the time from one key to the next (default 100ms)");
        command->callback([options, &result] {
            auto interval = options->interval.value_or(platform::seconds(0.1));
            if (interval <= platform::Duration::zero()) {
                throw CLI::ValidationError("--interval", "expected a duration above zero such as 100ms");
            }
            auto characters = codePoints(options->text);
            if (characters.empty()) throw CLI::ValidationError("TEXT", "expected a text to type (UTF-8)");
            // The whole typing is a duration too: at most a year.
            if (std::chrono::duration<double>(interval).count() * static_cast<double>(characters.size()) >
                kMaxDurationSeconds) {
                throw CLI::ValidationError("--interval", "typing the text would take more than a year");
            }
            for (const auto& character : characters) {
                if (!strokeForCharacter(character, 0)) {
                    throw CLI::ValidationError("TEXT", "no key types " + inQuotes(character));
                }
            }
            result = [characters, span = interval](ScenarioRunner& runner) {
                auto& desktop = runner.desktop();
                for (const auto& character : characters) {
                    platform::Time start = desktop.now();
                    pressKey(desktop, *strokeForCharacter(character, desktop.events().modifierFlags()), 0, span / 2);
                    desktop.runUntil(start + span);
                }
            };
        });
    }

    // tap: the platform's side of the taps
    {
        auto* tap = parser.add_subcommand("tap", "how the platform treats event taps")->require_subcommand(1, 1);
        auto limit = std::make_shared<std::optional<platform::Duration>>();
        auto* timeout = tap->add_subcommand("timeout", "a callback slower than this gets its tap disabled (1s)");
        addDuration(timeout, "DURATION", *limit, "the platform's limit")->required();
        timeout->callback([limit, &result] {
            result = [span = **limit](ScenarioRunner& runner) { runner.desktop().events().setTapTimeout(span); };
        });
        tap->add_subcommand("fail-creation", "the next tap the agent creates cannot be made")->callback([&result] {
            result = [](ScenarioRunner& runner) {
                runner.desktop().events().failNextTapCreation();
                runner.note("the next event tap cannot be created");
            };
        });
        tap->add_subcommand("fail-source", "the next tap's run-loop source cannot be made")->callback([&result] {
            result = [](ScenarioRunner& runner) {
                runner.desktop().events().failNextRunLoopSource();
                runner.note("the next event tap's run-loop source cannot be created");
            };
        });
        tap->add_subcommand("secure-input", "secure text entry disables the taps")->callback([&result] {
            result = [](ScenarioRunner& runner) {
                runner.desktop().events().disableTapsByUserInput();
                runner.note("secure text entry disabled the event taps");
            };
        });
    }

    // the global monitor
    {
        auto* monitor =
            parser.add_subcommand("monitor", "how the platform treats global event monitors")->require_subcommand(1, 1);
        monitor->add_subcommand("fail-next", "the next global monitor cannot be installed")->callback([&result] {
            result = [](ScenarioRunner& runner) {
                runner.desktop().events().failNextMonitorInstallation();
                runner.note("the next global monitor cannot be installed");
            };
        });
    }

    // companion: its keyboard settings
    {
        struct ForceEnglish {
            std::string bundleId, state;
        };
        auto options = std::make_shared<ForceEnglish>();
        auto* command = companion->add_subcommand("force-english", "Force English Symbols for an application");
        command->add_option("BUNDLE_ID", options->bundleId)->required();
        command->add_option("STATE", options->state)->required()->check(CLI::IsMember({"on", "off"}));
        command->callback([options, &result] {
            result = [o = *options](ScenarioRunner& runner) {
                auto outcome = runner.companionSettings().setForceEnglishSymbols(o.bundleId, o.state == "on");
                runner.require(outcome == companion::CompanionResult::done,
                               "the companion's write of ForceEnglishSymbols", std::string(describe(outcome)));
                runner.note("companion: Force English Symbols " + o.state + " for " + inQuotes(o.bundleId));
            };
        });
    }
    {
        auto state = std::make_shared<std::string>();
        auto* command = companion->add_subcommand("browser-address", "ABC for the browsers' address-bar shortcut");
        command->add_option("STATE", *state)->required()->check(CLI::IsMember({"on", "off"}));
        command->callback([state, &result] {
            result = [on = *state == "on"](ScenarioRunner& runner) {
                auto outcome = runner.companionSettings().setBrowserAddressShortcut(on);
                runner.require(outcome == companion::CompanionResult::done,
                               "the companion's write of enableForceEnglishBrowserAddress",
                               std::string(describe(outcome)));
                runner.note(std::string("companion: address-bar shortcut ") + (on ? "on" : "off"));
            };
        });
    }
}

void addKeyboardChecks(CLI::App* expect, ScenarioCommand& result) {
    {
        struct Mouse {
            std::string type;
            std::optional<std::size_t> count;
            std::optional<platform::Duration> within;
        };
        auto options = std::make_shared<Mouse>();
        auto* command = expect->add_subcommand("mouse-event", "the agent posted a synthetic mouse event");
        command->add_option("TYPE", options->type)->required()->check(CLI::IsMember({"left-down", "left-up"}));
        addCount(command, options->count);
        addWithin(command, options->within);
        command->callback([options, &result] {
            std::string subject = "type " + std::to_string(options->type == "left-down" ? platform::kLeftMouseDown
                                                                                        : platform::kLeftMouseUp);
            result = [o = *options, subject](ScenarioRunner& runner) {
                auto count = [&] { return runner.desktop().effects().count(EffectKind::mouseEventPosted, subject); };
                auto holds = [&] { return o.count ? count() == *o.count : count() > 0; };
                waitFor(runner.desktop(), o.within.value_or(platform::Duration::zero()), holds);
                runner.expectThat(holds(),
                                  "a synthetic " + o.type + " event" +
                                      (o.count ? " " + std::to_string(*o.count) + " time(s)" : " at least once"),
                                  std::to_string(count()) + " time(s)");
            };
        });
    }
    {
        struct Typed {
            std::string text, with;
            std::optional<std::string> in;
            std::optional<std::size_t> count;
        };
        auto options = std::make_shared<Typed>();
        auto* command = expect->add_subcommand("typed", "an application got a key with this input source current");
        command->add_option("TEXT", options->text, "what the key typed, or a shortcut such as ⌘L")->required();
        command->add_option("--with", options->with, "the input source current when it arrived")
            ->required()
            ->type_name("INPUT_ID");
        command->add_option("--in", options->in, "in this application")->type_name("BUNDLE_ID");
        addCount(command, options->count);
        command->callback([options, &result] {
            result = [o = *options](ScenarioRunner& runner) {
                const auto& typed = runner.desktop().events().typedKeys();
                auto matches = [&](const TypedKey& key) {
                    return key.text == o.text && (!o.in || key.bundleIdentifier == o.in);
                };
                auto times =
                    static_cast<std::size_t>(std::count_if(typed.begin(), typed.end(), [&](const TypedKey& key) {
                        return matches(key) && key.inputSource == o.with;
                    }));
                bool holds = o.count ? times == *o.count : times > 0;
                std::string others;
                for (const auto& key : typed) {
                    if (!matches(key) || key.inputSource == o.with) continue;
                    others +=
                        (others.empty() ? ", typed with " : " and ") + key.inputSource.value_or("no input source");
                }
                runner.expectThat(holds,
                                  inQuotes(o.text) + " typed with " + o.with +
                                      (o.count ? " " + std::to_string(*o.count) + " time(s)" : " at least once"),
                                  std::to_string(times) + " time(s)" + others);
            };
        });
    }
    {
        struct Tap {
            std::string state;
            std::optional<platform::Duration> within;
        };
        auto options = std::make_shared<Tap>();
        auto* command = expect->add_subcommand("tap", "a keyboard tap sees key events (armed) or none does");
        command->add_option("STATE", options->state)->required()->check(CLI::IsMember({"armed", "none"}));
        addWithin(command, options->within);
        command->callback([options, &result] {
            result = [armed = options->state == "armed",
                      span = options->within.value_or(platform::Duration::zero())](ScenarioRunner& runner) {
                auto& events = runner.desktop().events();
                auto holds = [&] { return (events.activeKeyTapCount() > 0) == armed; };
                waitFor(runner.desktop(), span, holds);
                runner.expectThat(holds(), armed ? "a keyboard tap armed" : "no keyboard tap armed",
                                  std::to_string(events.activeKeyTapCount()) + " armed");
            };
        });
    }
}

}  // namespace sim::scenario

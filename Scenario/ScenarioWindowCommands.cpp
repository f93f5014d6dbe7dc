// Scenario commands for the windows on the simulated screen: pictures of them, the user's
// presses, checks and closes, the appearance and the screen, and checks of windows shown.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Platform/UI/Button.h"
#include "Platform/UI/ImageView.h"
#include "Platform/UI/TextField.h"
#include "Platform/UI/View.h"
#include "Scenario/ScenarioCommands.h"
#include "Sim/Render/WindowSnapshot.h"
#include "Sim/SimApplication.h"
#include "Sim/SimUI.h"

namespace sim::scenario {

namespace {

namespace ui = platform::ui;
using WindowRef = std::shared_ptr<ui::Window>;

void addWindowOption(CLI::App* command, std::optional<std::string>& window) {
    command->add_option("--window", window, "the window with this title (default: the front window)")
        ->type_name("TITLE");
}

// The window a command acts on: the one titled so, or the front one. Null, with the failure
// reported, when there is none.
WindowRef windowFor(ScenarioRunner& runner, const std::optional<std::string>& title) {
    auto& screen = runner.desktop().ui();
    WindowRef window = title ? screen.windowTitled(*title) : screen.frontWindow();
    if (!window) {
        std::string what = title ? "a window " + inQuotes(*title) + " on screen" : std::string("a window on screen");
        std::string actual = "windows on screen: ";
        auto windows = screen.windowsOnScreen();
        if (windows.empty()) actual += "none";
        for (std::size_t i = 0; i < windows.size(); ++i) actual += (i > 0 ? ", " : "") + inQuotes(windows[i]->title);
        runner.require(false, what, actual);
    }
    return window;
}

void collectButtons(const ui::View& view, std::vector<std::shared_ptr<ui::Button>>& out) {
    for (const auto& child : view.subviews()) {
        if (auto button = std::dynamic_pointer_cast<ui::Button>(child)) out.push_back(button);
        collectButtons(*child, out);
    }
}

// The button a user can click: one that matches, is shown and enabled, or the one --index
// chooses among every match. Null, with the failure reported, when there is no single one.
std::shared_ptr<ui::Button> buttonFor(ScenarioRunner& runner, const ui::Window& window, const std::string& noun,
                                      const std::string& title, std::optional<std::size_t> index,
                                      const std::function<bool(const ui::Button&)>& matches) {
    std::vector<std::shared_ptr<ui::Button>> all;
    if (window.contentView()) collectButtons(*window.contentView(), all);
    std::vector<std::shared_ptr<ui::Button>> found;
    std::vector<std::shared_ptr<ui::Button>> usable;
    for (const auto& button : all) {
        if (!matches(*button)) continue;
        found.push_back(button);
        if (!button->isHiddenOrHasHiddenAncestor() && button->isEnabled) usable.push_back(button);
    }
    std::string what = "an enabled, visible " + noun + " " + inQuotes(title) +
                       (index ? " number " + std::to_string(*index) : std::string()) + " in " + inQuotes(window.title);
    // --index counts every match in the window's order, shown or not, as `expect view` does:
    // the Nth is the same view for both, and one that cannot be clicked says why.
    if (index && *index <= found.size()) {
        const auto& chosen = found[*index - 1];
        if (chosen->isHiddenOrHasHiddenAncestor()) {
            runner.require(false, what, "it is hidden");
            return nullptr;
        }
        if (!chosen->isEnabled) {
            runner.require(false, what, "it is disabled");
            return nullptr;
        }
        return chosen;
    }
    if (index && !found.empty()) {
        runner.require(false, what, std::to_string(found.size()) + " of them");
        return nullptr;
    }
    if (usable.empty()) {
        std::string actual = "there is none";
        if (found.empty()) {
            // Name what there is to press, so that a wrong title can be put right.
            std::string shown;
            for (const auto& button : all) {
                if (button->isHiddenOrHasHiddenAncestor()) continue;
                if (noun == "checkbox" && button->kind() != ui::ButtonKind::checkbox) continue;
                const std::string& name = button->title.empty() ? button->toolTip : button->title;
                shown += (shown.empty() ? "" : ", ") + inQuotes(name);
            }
            actual += shown.empty() ? "; it shows none" : "; it shows " + shown;
        } else {
            bool anyShown = std::any_of(found.begin(), found.end(),
                                        [](const auto& b) { return !b->isHiddenOrHasHiddenAncestor(); });
            actual = anyShown ? "it is disabled" : "it is hidden";
        }
        runner.require(false, what, actual);
        return nullptr;
    }
    if (usable.size() > 1) {
        runner.require(false, "one " + what.substr(3), std::to_string(usable.size()) + " of them; choose with --index");
        return nullptr;
    }
    return usable.front();
}

void addIndexOption(CLI::App* command, std::optional<std::size_t>& index) {
    command->add_option("--index", index, "the Nth of several with this title, from 1")
        ->type_name("N")
        ->check(wholeNumber(1, kMaxCount));
}

// "1440x900": a positive width and height in points.
std::optional<platform::Size> parseScreenSize(std::string_view text) {
    auto x = text.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    auto number = [](std::string_view part) -> std::optional<double> {
        double value = 0;
        auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (part.empty() || error != std::errc() || end != part.data() + part.size() || !std::isfinite(value) ||
            value <= 0 || value > kMaxPoints) {
            return std::nullopt;
        }
        return value;
    };
    auto width = number(text.substr(0, x));
    auto height = number(text.substr(x + 1));
    if (!width || !height) return std::nullopt;
    return platform::Size{*width, *height};
}

void collectViews(const ui::View& view, std::vector<std::shared_ptr<ui::View>>& out) {
    for (const auto& child : view.subviews()) {
        out.push_back(child);
        collectViews(*child, out);
    }
}

// "20,40,200,17": a frame's x, y, width and height in points.
std::optional<platform::Rect> parseFrame(std::string_view text) {
    double parts[4];
    for (int i = 0; i < 4; ++i) {
        auto comma = text.find(',');
        if ((i < 3) != (comma != std::string_view::npos)) return std::nullopt;
        auto number = parseFiniteReal(text.substr(0, comma));
        if (!number || std::fabs(*number) > kMaxPoints) return std::nullopt;
        parts[i] = *number;
        if (comma != std::string_view::npos) text.remove_prefix(comma + 1);
    }
    if (parts[2] < 0 || parts[3] < 0) return std::nullopt;
    return platform::Rect{{parts[0], parts[1]}, {parts[2], parts[3]}};
}

std::string frameText(const platform::Rect& frame) {
    auto number = [](double value) {
        std::string text = CLI::detail::to_string(std::round(value * 1000) / 1000);
        return text;
    };
    return number(frame.minX()) + "," + number(frame.minY()) + "," + number(frame.width()) + "," +
           number(frame.height());
}

bool sameFrame(const platform::Rect& a, const platform::Rect& b) {
    auto near = [](double x, double y) { return std::fabs(x - y) < 0.001; };
    return near(a.minX(), b.minX()) && near(a.minY(), b.minY()) && near(a.width(), b.width()) &&
           near(a.height(), b.height());
}

std::string_view stateName(ui::ControlState state) {
    return state == ui::ControlState::on ? "on" : state == ui::ControlState::off ? "off" : "mixed";
}

bool endsWithPng(const std::string& file) {
    std::string extension = std::filesystem::path(file).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".png" && std::filesystem::path(file).stem() != "";
}

}  // namespace

void addWindowCommands(CLI::App& parser, ScenarioCommand& result) {
    // snapshot
    {
        struct Snapshot {
            std::string file;
            std::optional<std::string> window;
        };
        auto snapshot = std::make_shared<Snapshot>();
        auto* command = parser.add_subcommand("snapshot", "write a picture of a window as a PNG file");
        command->add_option("FILE", snapshot->file, "the PNG file; a relative path is from the current directory")
            ->required()
            ->type_name("FILE.png");
        addWindowOption(command, snapshot->window);
        command->callback([snapshot, &result] {
            if (!endsWithPng(snapshot->file)) {
                throw CLI::ValidationError("FILE", "expected a file name ending in .png, got " + snapshot->file);
            }
            result = [s = *snapshot](ScenarioRunner& runner) {
                WindowRef window = windowFor(runner, s.window);
                if (!window) return;
                std::error_code ignored;
                std::filesystem::path file = std::filesystem::absolute(s.file, ignored);
                if (file.empty()) file = s.file;
                // A folder of pictures is made as needed, as a screenshot tool would.
                if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ignored);
                std::string error;
                bool written =
                    writeWindowSnapshot(*window, runner.desktop().application().effectiveAppearance(), file, &error);
                runner.require(written, "a snapshot of " + inQuotes(window->title), error);
                if (written) runner.note("snapshot of " + inQuotes(window->title) + " written to " + s.file);
            };
        });
    }

    // appearance
    {
        auto mode = std::make_shared<std::string>();
        auto* command = parser.add_subcommand("appearance", "the user switches the system between light and dark");
        command->add_option("MODE", *mode)->required()->check(CLI::IsMember({"light", "dark"}));
        command->callback([mode, &result] {
            result = [dark = *mode == "dark"](ScenarioRunner& runner) {
                runner.desktop().application().setAppearance(dark ? platform::Appearance::darkAqua
                                                                  : platform::Appearance::aqua);
                runner.note(dark ? "appearance dark" : "appearance light");
            };
        });
    }

    // screen
    {
        auto size = std::make_shared<std::string>();
        auto* command = parser.add_subcommand("screen", "the main screen's size in points, or no screen");
        command->add_option("SIZE", *size, "WIDTHxHEIGHT, e.g. 1440x900, or none")
            ->required()
            ->type_name("WIDTHxHEIGHT|none");
        command->callback([size, &result] {
            std::optional<platform::Size> screen;
            if (*size != "none") {
                screen = parseScreenSize(*size);
                if (!screen)
                    throw CLI::ValidationError("SIZE", "expected WIDTHxHEIGHT such as 1440x900 or none, got " + *size);
            }
            result = [screen, text = *size](ScenarioRunner& runner) {
                runner.desktop().ui().setMainScreen(screen);
                runner.note(screen ? "main screen " + text : std::string("no screen"));
            };
        });
    }

    // window
    auto* window = parser.add_subcommand("window", "act as the user on a window")->require_subcommand(1, 1);
    {
        struct Press {
            std::string title;
            std::optional<std::size_t> index;
            std::optional<std::string> window;
        };
        auto press = std::make_shared<Press>();
        auto* command = window->add_subcommand("press", "click the button with this title or tooltip");
        command->add_option("TITLE", press->title, "the button's title or tooltip")->required();
        addIndexOption(command, press->index);
        addWindowOption(command, press->window);
        command->callback([press, &result] {
            result = [p = *press](ScenarioRunner& runner) {
                WindowRef target = windowFor(runner, p.window);
                if (!target) return;
                auto button = buttonFor(runner, *target, "button", p.title, p.index, [&](const ui::Button& b) {
                    return b.title == p.title || b.toolTip == p.title;
                });
                if (!button) return;
                runner.note("pressed " + inQuotes(p.title) + " in " + inQuotes(target->title));
                button->performClick();
            };
        });
    }
    {
        struct Check {
            std::string title;
            std::optional<std::size_t> index;
            std::optional<std::string> window;
        };
        auto check = std::make_shared<Check>();
        auto* command = window->add_subcommand("check", "click the checkbox with this title (it toggles)");
        command->add_option("TITLE", check->title, "the checkbox's title")->required();
        addIndexOption(command, check->index);
        addWindowOption(command, check->window);
        command->callback([check, &result] {
            result = [c = *check](ScenarioRunner& runner) {
                WindowRef target = windowFor(runner, c.window);
                if (!target) return;
                auto box = buttonFor(runner, *target, "checkbox", c.title, c.index, [&](const ui::Button& b) {
                    return b.kind() == ui::ButtonKind::checkbox && b.title == c.title;
                });
                if (!box) return;
                box->performClick();
                // Its action may have set it back: what it shows now is what the user sees.
                runner.note("clicked the checkbox " + inQuotes(c.title) + " in " + inQuotes(target->title) +
                            "; it shows " +
                            (box->state == ui::ControlState::on    ? "on"
                             : box->state == ui::ControlState::off ? "off"
                                                                   : "mixed"));
            };
        });
    }
    {
        auto title = std::make_shared<std::optional<std::string>>();
        auto* command = window->add_subcommand("close", "close the window with its close button");
        addWindowOption(command, *title);
        command->callback([title, &result] {
            result = [t = *title](ScenarioRunner& runner) {
                WindowRef target = windowFor(runner, t);
                if (!target) return;
                auto closeButton = target->standardWindowButton(ui::WindowButton::close);
                bool usable = closeButton && closeButton->isEnabled && !closeButton->isHidden;
                runner.require(usable, "a close button on " + inQuotes(target->title),
                               !closeButton            ? "the window has none"
                               : closeButton->isHidden ? "it is hidden"
                                                       : "it is disabled");
                if (!usable) return;
                runner.note("closed " + inQuotes(target->title) + " with its close button");
                target->close();
            };
        });
    }
}

void addWindowChecks(CLI::App* expect, ScenarioCommand& result) {
    {
        struct View {
            std::optional<std::string> button, checkbox, label, image;
            std::optional<std::size_t> index;
            std::optional<std::string> window, state, frame, origin;
            bool shown = false, hidden = false, enabled = false, disabled = false;
        };
        auto options = std::make_shared<View>();
        auto* command = expect->add_subcommand("view", "a view of a window: its state, whether it shows, its frame");
        auto* which = command->add_option_group("which");
        which->add_option("--button", options->button, "the button with this title or tooltip")->type_name("TITLE");
        which->add_option("--checkbox", options->checkbox, "the checkbox with this title")->type_name("TITLE");
        which->add_option("--label", options->label, "the text field showing this text")->type_name("TEXT");
        which
            ->add_option("--image", options->image,
                         "the image view showing the image of this file name (\"\": one showing none)")
            ->type_name("FILE");
        which->require_option(1);
        addIndexOption(command, options->index);
        addWindowOption(command, options->window);
        command->add_option("--state", options->state, "a button's or checkbox's state")
            ->check(CLI::IsMember({"on", "off", "mixed"}));
        auto* shown = command->add_flag("--shown", options->shown, "neither it nor a view around it is hidden");
        command->add_flag("--hidden", options->hidden, "it or a view around it is hidden")->excludes(shown);
        auto* enabled = command->add_flag("--enabled", options->enabled, "a control that is enabled");
        command->add_flag("--disabled", options->disabled, "a control that is disabled")->excludes(enabled);
        auto* frameOption = command->add_option("--frame", options->frame, "its frame in its superview, in points")
                                ->type_name("X,Y,W,H");
        command->add_option("--origin", options->origin, "its frame's origin in its superview, whatever its size")
            ->type_name("X,Y")
            ->excludes(frameOption);
        command->callback([options, &result] {
            std::optional<platform::Rect> frame;
            if (options->frame) {
                frame = parseFrame(*options->frame);
                if (!frame) {
                    throw CLI::ValidationError(
                        "--frame", "expected X,Y,W,H in points such as 20,40,200,17, got " + inQuotes(*options->frame));
                }
            }
            std::optional<platform::Rect> origin;
            if (options->origin) {
                origin = parseFrame(*options->origin + ",0,0");
                if (!origin) {
                    throw CLI::ValidationError(
                        "--origin", "expected X,Y in points such as 20,40, got " + inQuotes(*options->origin));
                }
            }
            result = [o = *options, frame, origin](ScenarioRunner& runner) {
                WindowRef target = windowFor(runner, o.window);
                if (!target) return;
                std::string noun = o.button ? "button" : o.checkbox ? "checkbox" : o.label ? "label" : "image";
                std::string name = o.button ? *o.button : o.checkbox ? *o.checkbox : o.label ? *o.label : *o.image;
                auto imageName = [](const ui::ImageView& view) {
                    return view.image ? std::filesystem::path(view.image->path).filename().string() : std::string();
                };
                std::vector<std::shared_ptr<ui::View>> views;
                if (target->contentView()) collectViews(*target->contentView(), views);
                std::vector<std::shared_ptr<ui::View>> found;
                for (const auto& view : views) {
                    if (auto button = std::dynamic_pointer_cast<ui::Button>(view)) {
                        if (o.button && (button->title == name || button->toolTip == name)) found.push_back(view);
                        if (o.checkbox && button->kind() == ui::ButtonKind::checkbox && button->title == name) {
                            found.push_back(view);
                        }
                    } else if (auto field = std::dynamic_pointer_cast<ui::TextField>(view)) {
                        if (o.label && field->stringValue == name) found.push_back(view);
                    } else if (auto picture = std::dynamic_pointer_cast<ui::ImageView>(view)) {
                        if (o.image && imageName(*picture) == name) found.push_back(view);
                    }
                }
                std::size_t index = o.index.value_or(1);
                std::string subject = noun + " " + inQuotes(name) +
                                      (o.index ? " number " + std::to_string(index) : std::string()) + " in " +
                                      inQuotes(target->title);
                std::string wanted;
                auto add = [&](const std::string& part) { wanted += (wanted.empty() ? "" : ", ") + part; };
                if (o.state) add("state " + *o.state);
                if (o.shown) add("shown");
                if (o.hidden) add("hidden");
                if (o.enabled) add("enabled");
                if (o.disabled) add("disabled");
                if (frame) add("frame " + frameText(*frame));
                if (origin) add("origin " + o.origin.value_or(""));
                std::string what = subject + (wanted.empty() ? std::string() : ": " + wanted);
                if (found.size() < index) {
                    // Name what there is of that kind: the likelier slip is the text.
                    std::string seen;
                    for (const auto& view : views) {
                        std::string text;
                        if (auto button = std::dynamic_pointer_cast<ui::Button>(view)) {
                            if (o.button || (o.checkbox && button->kind() == ui::ButtonKind::checkbox)) {
                                text = button->title.empty() ? button->toolTip : button->title;
                            }
                        } else if (auto field = std::dynamic_pointer_cast<ui::TextField>(view)) {
                            if (o.label) text = field->stringValue;
                        } else if (auto picture = std::dynamic_pointer_cast<ui::ImageView>(view)) {
                            if (o.image) text = imageName(*picture);
                        }
                        if (!text.empty()) seen += (seen.empty() ? "" : ", ") + inQuotes(text);
                    }
                    runner.expectThat(false, what,
                                      std::to_string(found.size()) + " such view(s)" +
                                          (seen.empty() ? std::string() : "; there are " + seen));
                    return;
                }
                const auto& view = found[index - 1];
                auto control = std::dynamic_pointer_cast<ui::Control>(view);
                auto button = std::dynamic_pointer_cast<ui::Button>(view);
                bool isHidden = view->isHiddenOrHasHiddenAncestor();
                bool isEnabled = !control || control->isEnabled;
                bool holds = (!o.state || (button && stateName(button->state) == *o.state)) &&
                             (!o.shown || !isHidden) && (!o.hidden || isHidden) && (!o.enabled || isEnabled) &&
                             (!o.disabled || !isEnabled) && (!frame || sameFrame(view->frame(), *frame)) &&
                             (!origin || (std::fabs(view->frame().minX() - origin->minX()) < 0.001 &&
                                          std::fabs(view->frame().minY() - origin->minY()) < 0.001));
                std::string actual = std::string(isHidden ? "hidden" : "shown") +
                                     (control ? std::string(isEnabled ? ", enabled" : ", disabled") : "") +
                                     (button ? ", state " + std::string(stateName(button->state)) : "") + ", frame " +
                                     frameText(view->frame());
                runner.expectThat(holds, what, actual);
            };
        });
    }
    {
        struct Expect {
            std::string state;
            std::optional<std::string> title;
            std::optional<double> height;
            std::optional<std::size_t> count;
            std::optional<platform::Duration> within;
        };
        auto options = std::make_shared<Expect>();
        auto* command = expect->add_subcommand("window", "a window was shown (brought to the front) or closed");
        command->add_option("STATE", options->state)->required()->check(CLI::IsMember({"shown", "closed"}));
        command->add_option("TITLE", options->title, "the window's title (default: any window)");
        command->add_option("--height", options->height, "with this frame height, in points")
            ->type_name("H")
            ->check(realIn(0, kMaxPoints));
        addCount(command, options->count);
        addWithin(command, options->within);
        command->callback([options, &result] {
            result = [o = *options,
                      span = options->within.value_or(platform::Duration::zero())](ScenarioRunner& runner) {
                EffectKind kind = o.state == "shown" ? EffectKind::windowShown : EffectKind::windowClosed;
                std::optional<std::string> detail;
                if (o.height) detail = windowHeightDetail(*o.height);
                auto matching = [&] {
                    const auto& all = runner.desktop().effects().all();
                    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const Effect& e) {
                        return e.kind == kind && (!o.title || e.subject == *o.title) && (!detail || e.detail == detail);
                    }));
                };
                auto holds = [&] { return o.count ? matching() == *o.count : matching() > 0; };
                waitFor(runner.desktop(), span, holds);
                std::string what =
                    "window " + (o.title ? inQuotes(*o.title) + " " : std::string()) + o.state +
                    (detail ? " with " + *detail : std::string()) +
                    (o.count ? " " + std::to_string(*o.count) + " time(s)" : std::string(" at least once"));
                std::string actual = std::to_string(matching()) + " time(s)";
                // A height that differs is the likelier slip: name the heights that were seen.
                if (!holds() && detail) {
                    std::string seen;
                    for (const auto& e : runner.desktop().effects().ofKind(kind)) {
                        if ((o.title && e.subject != *o.title) || !e.detail) continue;
                        seen += (seen.empty() ? "" : ", ") + *e.detail;
                    }
                    if (!seen.empty()) actual += " (seen: " + seen + ")";
                }
                runner.expectThat(holds(), what, actual);
            };
        });
    }
}

}  // namespace sim::scenario

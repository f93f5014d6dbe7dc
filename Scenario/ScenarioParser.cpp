// Reading a scenario line: the command tree of every area, what a wrong line says, and the
// language's help, both written from the tree.
#include <glib.h>

#include <algorithm>
#include <sstream>

#include "Scenario/ScenarioCommands.h"

namespace sim {

using scenario::inQuotes;
using scenario::trim;

namespace {

// The whole language as one CLI11 tree; a command's callback leaves what it will do in `result`.
void buildLanguage(CLI::App& parser, ScenarioCommand& result) {
    parser.require_subcommand(1, 1);
    parser.set_help_flag();
    scenario::addDesktopCommands(parser, result);
    auto* companion = parser.add_subcommand("companion", "play the companion app's part")->require_subcommand(1, 1);
    scenario::addCompanionCommands(parser, companion, result);
    scenario::addKeyboardCommands(parser, companion, result);
    scenario::addLocationCommands(parser, companion, result);
    scenario::addWindowCommands(parser, result);
    scenario::addPermissionCommands(parser, result);
    scenario::addTimeCommands(parser, result);
    scenario::addQueueCommands(parser, result);
    auto* expect = parser.add_subcommand("expect", "check what the agent did")->require_subcommand(1, 1);
    scenario::addDesktopChecks(expect, result);
    scenario::addCompanionChecks(expect, result);
    scenario::addLocationChecks(expect, result);
    scenario::addWindowChecks(expect, result);
    scenario::addPermissionChecks(expect, result);
    scenario::addKeyboardChecks(expect, result);
}

std::vector<CLI::App*> namedSubcommands(CLI::App& app) {
    return app.get_subcommands([](CLI::App* sub) { return !sub->get_name().empty(); });
}

std::string commandNames(CLI::App& parser) {
    std::string out;
    for (auto* command : namedSubcommands(parser)) out += (out.empty() ? "" : ", ") + command->get_name();
    return out;
}

// The synopsis of the command a line starts with, narrowed to its second word when that names
// a form of the command.
std::string usageFor(const CLI::App& command, std::string_view second) {
    auto all = scenario::synopsisLines(command);
    std::vector<std::string> narrowed;
    for (const auto& entry : all) {
        std::string_view form = trim(std::string_view(entry).substr(command.get_name().size()));
        if (!second.empty() && form.starts_with(second) &&
            (form.size() == second.size() || form[second.size()] == ' ')) {
            narrowed.push_back(entry);
        }
    }
    const auto& forms = narrowed.empty() ? all : narrowed;
    std::string out = forms.size() == 1 ? "expected: " : "expected one of: ";
    for (std::size_t i = 0; i < forms.size(); ++i) out += (i > 0 ? " | " : "") + forms[i];
    return out;
}

// What CLI11 found wrong, in the language's words: the words it did not expect in the line's
// order (it was given them last first), a form that is missing named as such.
std::string inOurWords(const CLI::ParseError& error, const std::vector<std::string>& words) {
    std::string message = error.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
        auto colon = message.find(": ");
        std::vector<std::string> extras;
        std::istringstream listed{colon == std::string::npos ? std::string() : message.substr(colon + 2)};
        for (std::string word; listed >> word;) extras.push_back(word);
        std::reverse(extras.begin(), extras.end());
        std::string out;
        for (const auto& word : extras) out += (out.empty() ? "" : " ") + word;
        // A word with spaces is listed split: fall back to the line's own words.
        if (out.empty()) out = words.back();
        return (extras.size() == 1 ? "an unexpected word: " : "unexpected words: ") + out;
    }
    if (message == "A subcommand is required") return "which one? the command needs one of its forms";
    if (message.empty()) return "the command is incomplete";
    return message;
}

// The words of a line as a shell splits them, without any expansion: quotes may start anywhere
// in a word (--attr AXRole="AXText Area"), "" is an empty word, a backslash escapes the next
// character, and a word that starts with # begins a comment. Absent, with the reason, for a
// quote that is not closed.
std::optional<std::vector<std::string>> splitWords(std::string_view line, std::string& error) {
    if (line.find('\0') != std::string_view::npos) {
        error = "a line cannot hold a NUL byte";
        return std::nullopt;
    }
    std::string text(line);
    gint count = 0;
    gchar** words = nullptr;
    GError* failure = nullptr;
    if (!g_shell_parse_argv(text.c_str(), &count, &words, &failure)) {
        bool onlyComment = failure && failure->code == G_SHELL_ERROR_EMPTY_STRING;
        g_clear_error(&failure);
        if (onlyComment) return std::vector<std::string>{};
        error = "a quote is not closed, or a backslash ends the line";
        return std::nullopt;
    }
    std::vector<std::string> out(words, words + count);
    g_strfreev(words);
    return out;
}

// The edit distance between two words (insertions, deletions, substitutions, and swaps of two
// neighbours, the commonest slips of typing).
std::size_t editDistance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

std::optional<std::string> nearestName(std::string_view word, const std::vector<std::string>& names) {
    if (word.size() > 64) return std::nullopt;
    std::optional<std::string> best;
    std::size_t bestDistance = 0;
    for (const auto& name : names) {
        std::size_t distance = editDistance(word, name);
        // A third of the word may be wrong, at least one letter: "wiat", "expcet", "focsu".
        if (distance > std::max<std::size_t>(1, word.size() / 3)) continue;
        if (!best || distance < bestDistance) {
            best = name;
            bestDistance = distance;
        }
    }
    return best;
}

std::vector<std::string> scenarioCommandNames() {
    ScenarioCommand unused;
    CLI::App parser{"scenario"};
    buildLanguage(parser, unused);
    auto commands = namedSubcommands(parser);
    std::vector<std::string> names;
    names.reserve(commands.size());
    for (auto* command : commands) names.push_back(command->get_name());
    return names;
}

std::optional<std::string> scenarioCommandHelp(std::string_view words) {
    ScenarioCommand unused;
    CLI::App parser{"scenario"};
    buildLanguage(parser, unused);
    std::istringstream input{std::string(words)};
    std::string first, second;
    input >> first >> second;
    auto commands = namedSubcommands(parser);
    auto found = std::find_if(commands.begin(), commands.end(), [&](CLI::App* c) { return c->get_name() == first; });
    if (found == commands.end()) return std::nullopt;
    std::string out;
    for (const auto& line : scenario::synopsisLines(**found)) {
        std::string_view form = trim(std::string_view(line).substr(first.size()));
        if (second.empty() || form.starts_with(second + " ") || form == second) out += "  " + line + "\n";
    }
    if (out.empty()) {
        for (const auto& line : scenario::synopsisLines(**found)) out += "  " + line + "\n";
    }
    return std::string((*found)->get_description()) + ":\n" + out;
}

namespace {
// The command or form the words before name, as far as they name one, and the words.
CLI::App* commandNamedBy(CLI::App& parser, std::string_view before, std::vector<std::string>& words) {
    std::istringstream input{std::string(before)};
    for (std::string word; input >> word;) words.push_back(word);
    CLI::App* at = &parser;
    for (const auto& word : words) {
        auto subs = namedSubcommands(*at);
        auto next = std::find_if(subs.begin(), subs.end(), [&](CLI::App* c) { return c->get_name() == word; });
        if (next == subs.end()) break;
        at = *next;
    }
    return at;
}
}  // namespace

bool scenarioTakesValueAfter(std::string_view before) {
    ScenarioCommand unused;
    CLI::App parser{"scenario"};
    buildLanguage(parser, unused);
    std::vector<std::string> words;
    CLI::App* at = commandNamedBy(parser, before, words);
    if (at == &parser || !namedSubcommands(*at).empty()) return false;
    // Just after an option: its value, when it takes one.
    if (!words.empty() && words.back().starts_with("--")) {
        for (const auto* option : at->get_options()) {
            for (const auto& name : option->get_lnames()) {
                if ("--" + name == words.back()) return option->get_type_size_max() > 0;
            }
        }
    }
    const auto options = at->get_options();
    return std::any_of(options.begin(), options.end(),
                       [](const CLI::Option* option) { return !option->nonpositional(); });
}

std::vector<std::string> scenarioCompletions(std::string_view before) {
    ScenarioCommand unused;
    CLI::App parser{"scenario"};
    buildLanguage(parser, unused);
    std::vector<std::string> words;
    CLI::App* at = commandNamedBy(parser, before, words);
    std::vector<std::string> out;
    for (auto* sub : namedSubcommands(*at)) out.push_back(sub->get_name());
    if (at != &parser) {
        for (const auto* option : at->get_options()) {
            for (const auto& name : option->get_lnames()) out.push_back("--" + name);
        }
    }
    return out;
}

ParsedLine parseScenarioLine(std::string_view rawLine, std::span<const std::string_view> alsoCommands) {
    std::string_view line = trim(rawLine);
    if (line.empty() || line.front() == '#') return {};

    ScenarioCommand result;
    CLI::App parser{"scenario"};
    buildLanguage(parser, result);

    std::string error;
    auto words = splitWords(line, error);
    if (!words) {
        std::string_view start = line.substr(0, line.find_first_of(" \t"));
        return {nullptr, error + " in " + inQuotes(start) + " ..."};
    }
    if (words->empty()) return {};
    const std::string& first = words->front();
    auto commands = namedSubcommands(parser);
    auto found = std::find_if(commands.begin(), commands.end(), [&](CLI::App* c) { return c->get_name() == first; });
    if (found == commands.end()) {
        std::vector<std::string> names;
        names.reserve(commands.size());
        for (auto* command : commands) names.push_back(command->get_name());
        names.insert(names.end(), alsoCommands.begin(), alsoCommands.end());
        auto nearest = nearestName(first, names);
        std::string listed = commandNames(parser);
        for (auto also : alsoCommands) listed += ", " + std::string(also);
        return {nullptr, "unknown command " + inQuotes(first) +
                             (nearest ? " (did you mean " + inQuotes(*nearest) + "?)" : "") + "; commands: " + listed};
    }
    CLI::App& command = **found;

    std::string second = words->size() > 1 ? (*words)[1] : std::string();
    // A command made of forms ("companion post", "input select") names the form that is wrong.
    auto forms = namedSubcommands(command);
    bool isForm = std::any_of(forms.begin(), forms.end(), [&](CLI::App* form) { return form->get_name() == second; });
    if (!forms.empty() && !second.empty() && !second.starts_with("-") && !isForm) {
        std::vector<std::string> names;
        names.reserve(forms.size());
        for (auto* form : forms) names.push_back(form->get_name());
        auto nearest = nearestName(second, names);
        return {nullptr, inQuotes(first + " " + second) + " is not a command" +
                             (nearest ? " (did you mean " + inQuotes(first + " " + *nearest) + "?)" : "") + "; " +
                             usageFor(command, second)};
    }

    try {
        // CLI11 takes the words last first.
        std::vector<std::string> reversed(words->rbegin(), words->rend());
        parser.parse(reversed);
    } catch (const CLI::ParseError& error) {
        return {nullptr, inOurWords(error, *words) + "; " + usageFor(command, second)};
    }
    if (!result) return {nullptr, "the command is incomplete; " + usageFor(command, second)};
    return {result, std::nullopt};
}

std::string scenarioLanguageHelp() {
    ScenarioCommand unused;
    CLI::App parser{"scenario"};
    buildLanguage(parser, unused);
    std::string out = "Scenario commands (one a line; # starts a comment):\n";
    // A long synopsis goes on below itself, indented, so that it reads on an 80-column terminal.
    auto wrapped = [](const std::string& synopsis) {
        std::string result;
        std::string line = "  ";
        std::istringstream words{synopsis};
        for (std::string word; words >> word;) {
            if (line.size() + word.size() + 1 > 80 && line.size() > 6) {
                result += line + "\n";
                line = "      ";
            }
            line += (line.back() == ' ' ? "" : " ") + word;
        }
        return result + line + "\n";
    };
    for (auto* command : namedSubcommands(parser)) {
        for (const auto& line : scenario::synopsisLines(*command)) out += wrapped(line);
    }
    out +=
        "DURATION is 0.5s, 100ms, 2m, 1h, 2d or a bare number of seconds, at most a year; N is a\n"
        "whole number (counts and positions at most 1000000, --repeats at most 10000). Words are\n"
        "split as a shell splits them, without expansion: quote spaces with '...' or \"...\", also\n"
        "inside a word (--attr AXRole=\"AXText Area\"); \"\" is an empty text; a word that starts\n"
        "with # begins a comment. In a check's text, $AGENT_BUNDLE is the path of the agent's bundle.\n";
    return out;
}

}  // namespace sim

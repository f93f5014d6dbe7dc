// The synopsis of a scenario command, written from its CLI11 definition so that --help and the
// error messages can never disagree with what the parser takes.
//
// How a definition reads:
//   a required positional                 NAME        an optional one          [NAME]
//   one with a set of values (IsMember)   (a | b)     an option                [--name TYPE]
//   an option that repeats                [--name TYPE]...
//   options that exclude each other       [--a | --b], or (X | --b) when one of them is a positional
//   an option group of which one is given (--a X | --b Y)
#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "Scenario/ScenarioCommands.h"

namespace sim::scenario {

namespace {

// "{a,b,c}" (how CLI11 describes IsMember) as its values.
std::vector<std::string> memberValues(const std::string& description) {
    std::vector<std::string> values;
    if (description.size() < 2 || description.front() != '{' || description.back() != '}') return values;
    std::string inner = description.substr(1, description.size() - 2);
    std::size_t start = 0;
    while (start <= inner.size()) {
        auto comma = inner.find(',', start);
        values.push_back(inner.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return values;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

// What an option's value is called: its set of values, or its type name with CLI11's generic
// names for numbers shortened.
std::string valueName(const CLI::Option& option, std::string_view separator) {
    std::string full = option.get_type_name();
    std::string base = full.substr(0, full.find(':'));
    if (auto colon = full.find(':'); colon != std::string::npos) {
        auto values = memberValues(full.substr(colon + 1));
        if (!values.empty()) return joined(values, separator);
    }
    if (base == "INT" || base == "UINT") return "N";
    if (base == "FLOAT") return "X";
    return base;
}

bool repeats(const CLI::Option& option) { return option.get_expected_max() > 1; }

// The option without the brackets that say it is optional.
std::string bare(const CLI::Option& option) {
    if (option.get_positional()) {
        std::string values = valueName(option, "|");
        if (values.find('|') != std::string::npos) {
            std::string spaced;
            for (char c : values) spaced += c == '|' ? std::string(" | ") : std::string(1, c);
            return "(" + spaced + ")";
        }
        // A positional is shown by its name unless its value has a name of its own (FILE.png).
        static const std::set<std::string> generic{"TEXT", "N", "X", "DURATION", "BOOLEAN", "NUMBER"};
        return generic.contains(values) || values.empty() ? option.get_name() : values;
    }
    std::string name = option.get_name(false, false);
    std::string value = valueName(option, "|");
    return value.empty() ? name : name + " " + value;
}

std::string alone(const CLI::Option& option) {
    std::string text = bare(option);
    if (option.get_positional() && repeats(option)) {
        if (option.get_required()) return option.get_expected_min() > 1 ? text + " " + text + "..." : text + "...";
        return "[" + text + "]...";
    }
    if (option.get_required()) return text;
    if (option.get_positional() && text.front() == '(') return "[" + text.substr(1, text.size() - 2) + "]";
    return "[" + text + "]" + (repeats(option) ? "..." : "");
}

// The options of a command and of its groups, in the order they were added: positionals, then
// the groups, then the other options.
struct Item {
    const CLI::Option* option;
    const CLI::App* group;  // the option group that holds it, if any
};

std::vector<Item> itemsOf(const CLI::App& command) {
    std::vector<Item> items;
    for (const auto* option : command.get_options()) {
        if (option->get_positional()) items.push_back({option, nullptr});
    }
    for (const auto* group : command.get_subcommands([](const CLI::App* app) { return app->get_name().empty(); })) {
        for (const auto* option : group->get_options()) items.push_back({option, group});
    }
    for (const auto* option : command.get_options()) {
        if (!option->get_positional()) items.push_back({option, nullptr});
    }
    return items;
}

std::string synopsisOf(const std::string& words, const CLI::App& command) {
    auto items = itemsOf(command);
    // Options that exclude each other read as one set of alternatives.
    std::map<const CLI::Option*, std::set<const CLI::Option*>> excludes;
    for (const auto& item : items) {
        for (const auto* other : item.option->get_excludes()) {
            excludes[item.option].insert(other);
            excludes[other].insert(item.option);
        }
    }
    std::set<const CLI::Option*> done;
    std::set<const CLI::App*> groupsDone;
    std::vector<std::string> parts;
    for (const auto& item : items) {
        if (done.contains(item.option)) continue;
        if (item.group && item.group->get_require_option_min() == 1 && !groupsDone.contains(item.group)) {
            groupsDone.insert(item.group);
            std::vector<std::string> alternatives;
            for (const auto& member : items) {
                if (member.group != item.group) continue;
                alternatives.push_back(bare(*member.option));
                done.insert(member.option);
            }
            parts.push_back("(" + joined(alternatives, " | ") + ")");
            continue;
        }
        if (!excludes.contains(item.option)) {
            done.insert(item.option);
            parts.push_back(alone(*item.option));
            continue;
        }
        // The cluster of options joined by exclusion, in the order they were added.
        std::set<const CLI::Option*> cluster{item.option};
        for (bool grew = true; grew;) {
            grew = false;
            for (const auto* member : std::vector<const CLI::Option*>(cluster.begin(), cluster.end())) {
                for (const auto* other : excludes[member]) grew |= cluster.insert(other).second;
            }
        }
        std::vector<const CLI::Option*> members;
        for (const auto& candidate : items) {
            if (cluster.contains(candidate.option)) members.push_back(candidate.option);
        }
        // One option that excludes several that go together: (the several | the one).
        bool clique = std::all_of(members.begin(), members.end(), [&](const CLI::Option* member) {
            return excludes[member].size() == members.size() - 1;
        });
        const CLI::Option* centre = nullptr;
        for (const auto* member : members) {
            if (!clique && excludes[member].size() == members.size() - 1) centre = member;
        }
        bool hasPositional =
            std::any_of(members.begin(), members.end(), [](const CLI::Option* o) { return o->get_positional(); });
        std::vector<std::string> alternatives;
        std::string together;
        for (const auto* member : members) {
            done.insert(member);
            if (centre && member != centre) {
                together += (together.empty() ? "" : " ") + alone(*member);
            } else if (!centre) {
                alternatives.push_back(bare(*member));
            }
        }
        if (centre) alternatives = {together, bare(*centre)};
        std::string text = joined(alternatives, " | ");
        parts.push_back(hasPositional ? "(" + text + ")" : "[" + text + "]");
    }
    std::string line = words;
    for (const auto& part : parts) line += " " + part;
    return line;
}

}  // namespace

std::vector<std::string> synopsisLines(const CLI::App& command) {
    auto forms = command.get_subcommands([](const CLI::App* app) { return !app->get_name().empty(); });
    if (forms.empty()) return {synopsisOf(command.get_name(), command)};
    std::vector<std::string> lines;
    for (const auto* form : forms) {
        for (const auto& line : synopsisLines(*form)) lines.push_back(command.get_name() + " " + line);
    }
    return lines;
}

}  // namespace sim::scenario

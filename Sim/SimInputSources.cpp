#include "Sim/SimInputSources.h"

#include <algorithm>
#include <utility>

#include "Sim/Desktop.h"

namespace sim {

namespace {
// paramErr: what the platform answers for a source it cannot select.
constexpr int kCannotSelect = -50;

constexpr std::string_view kIdentifierProperty = "TISPropertyInputSourceID";
constexpr std::string_view kNameProperty = "TISPropertyLocalizedName";
constexpr std::string_view kEnabledProperty = "TISPropertyInputSourceIsEnabled";
constexpr std::string_view kSelectCapableProperty = "TISPropertyInputSourceIsSelectCapable";
}  // namespace

// The sim keeps the mutable source; handles see it as const, so a source disabled later reads
// as disabled through a handle the agent still holds, as on the platform.
struct SimInputSources::Source : platform::InputSource {
    explicit Source(InputSourceSpec spec) : spec(std::move(spec)) {}
    InputSourceSpec spec;
};

namespace {
const SimInputSources::Source* asSource(const platform::InputSourceRef& source) {
    return dynamic_cast<const SimInputSources::Source*>(source.get());
}

std::optional<platform::Value> propertyOf(const InputSourceSpec& spec, std::string_view name) {
    if (name == kIdentifierProperty) {
        if (!spec.hasIdentifier) return std::nullopt;
        return platform::Value(spec.identifier);
    }
    if (name == kNameProperty) {
        if (!spec.name) return std::nullopt;
        return platform::Value(*spec.name);
    }
    if (name == kEnabledProperty) return platform::Value(spec.isEnabled);
    if (name == kSelectCapableProperty) return platform::Value(spec.isSelectCapable);
    return std::nullopt;
}

bool matches(const InputSourceSpec& spec, const platform::Dictionary& filter) {
    return std::all_of(filter.begin(), filter.end(), [&](const auto& entry) {
        auto value = propertyOf(spec, entry.first);
        return value && *value == entry.second;
    });
}
}  // namespace

SimInputSources::SimInputSources(Desktop& desktop) : desktop_(desktop) {}
SimInputSources::~SimInputSources() = default;

platform::InputSourceRef SimInputSources::currentKeyboardInputSource() {
    desktop_.requireMainQueue("TISCopyCurrentKeyboardInputSource");
    return current_;
}

std::optional<platform::InputSourceList> SimInputSources::inputSourceList(const platform::Dictionary& filter,
                                                                          bool includeAllInstalled) {
    desktop_.requireMainQueue("TISCreateInputSourceList");
    if (listsFail_) return std::nullopt;
    platform::InputSourceList list;
    for (const auto& source : sources_) {
        if (!includeAllInstalled && !source->spec.isEnabled) continue;
        if (matches(source->spec, filter)) list.push_back(source);
    }
    return list;
}

int SimInputSources::selectInputSource(const platform::InputSourceRef& source) {
    desktop_.requireMainQueue("TISSelectInputSource");
    ++selectionRequests_;
    const Source* chosen = asSource(source);
    if (chosen == nullptr || !chosen->spec.isEnabled || !chosen->spec.isSelectCapable) return kCannotSelect;
    auto found = std::find_if(sources_.begin(), sources_.end(),
                              [&](const auto& installed) { return installed.get() == chosen; });
    // A handle from another desktop is not one of ours.
    if (found == sources_.end()) return kCannotSelect;
    current_ = *found;
    // Recorded also when it was current already: the platform selects it again.
    desktop_.record(EffectKind::inputSourceSelected, chosen->spec.identifier);
    desktop_.scheduler().sleepFor(selectionDuration_);
    return 0;
}

std::optional<platform::Value> SimInputSources::property(const platform::InputSourceRef& source,
                                                         std::string_view propertyName) {
    desktop_.requireMainQueue("TISGetInputSourceProperty");
    const Source* known = asSource(source);
    if (known == nullptr) return std::nullopt;
    return propertyOf(known->spec, propertyName);
}

void SimInputSources::install(InputSourceSpec spec) { sources_.push_back(std::make_shared<Source>(std::move(spec))); }

void SimInputSources::setEnabled(std::string_view identifier, bool enabled) {
    // The current source stays current: the platform moves away from it only when another is
    // selected.
    for (auto& source : sources_) {
        if (source->spec.identifier == identifier) source->spec.isEnabled = enabled;
    }
}

bool SimInputSources::makeCurrent(std::string_view identifier) {
    // The menu bar offers only enabled, selectable sources.
    auto found = std::find_if(sources_.begin(), sources_.end(), [&](const auto& source) {
        return source->spec.identifier == identifier && source->spec.isEnabled && source->spec.isSelectCapable;
    });
    if (found == sources_.end()) return false;
    current_ = *found;
    return true;
}

void SimInputSources::clearCurrent() { current_.reset(); }

std::optional<std::string> SimInputSources::currentIdentifier() const {
    if (!current_) return std::nullopt;
    return current_->spec.identifier;
}

}  // namespace sim

#include "Sim/SimInputSources.h"

#include <algorithm>
#include <typeinfo>
#include <utility>

#include "Sim/Desktop.h"

namespace sim {

namespace {
// paramErr: what the platform answers for a source it cannot select.
constexpr int kCannotSelect = -50;
}  // namespace

// The sim keeps the mutable source; handles see it as const, so a source disabled later reads
// as disabled through a handle the agent still holds, as on the platform. The text properties
// are made once, as the platform holds them: reading one is no copy of the text.
struct SimInputSources::Source final : platform::InputSource {
    explicit Source(InputSourceSpec spec)
        : spec(std::move(spec)),
          identifierValue(this->spec.identifier),
          nameValue(this->spec.name ? std::optional<platform::Value>(*this->spec.name) : std::nullopt) {}
    InputSourceSpec spec;
    const platform::Value identifierValue;
    const std::optional<platform::Value> nameValue;
};

namespace {
const SimInputSources::Source* asSource(const platform::InputSourceRef& source) {
    // Source is final: the exact type is the whole test, without a walk of the class tree.
    const platform::InputSource* given = source.get();
    if (given == nullptr || typeid(*given) != typeid(SimInputSources::Source)) return nullptr;
    return static_cast<const SimInputSources::Source*>(given);
}

// The property held for the source, null when it has none.
const platform::Value* heldProperty(const SimInputSources::Source& source, std::string_view name) {
    static const platform::Value yes(true);
    static const platform::Value no(false);
    const InputSourceSpec& spec = source.spec;
    if (name == platform::inputsource::identifier) return spec.hasIdentifier ? &source.identifierValue : nullptr;
    if (name == platform::inputsource::localizedName) return source.nameValue ? &*source.nameValue : nullptr;
    if (name == platform::inputsource::isEnabled) return spec.isEnabled ? &yes : &no;
    if (name == platform::inputsource::isSelectCapable) return spec.isSelectCapable ? &yes : &no;
    return nullptr;
}

bool matches(const SimInputSources::Source& source, const platform::Dictionary& filter) {
    return std::all_of(filter.begin(), filter.end(), [&](const auto& entry) {
        const platform::Value* value = heldProperty(source, entry.first);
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

const std::string* SimInputSources::currentInputSourceID() {
    desktop_.requireMainQueue("TISGetInputSourceProperty");
    return current_ && current_->spec.hasIdentifier ? &current_->spec.identifier : nullptr;
}

std::optional<platform::InputSourceList> SimInputSources::inputSourceList(const platform::Dictionary& filter,
                                                                          bool includeAllInstalled) {
    desktop_.requireMainQueue("TISCreateInputSourceList");
    if (listsFail_) return std::nullopt;
    platform::InputSourceList list;
    for (const auto& source : sources_) {
        if (!includeAllInstalled && !source->spec.isEnabled) continue;
        if (matches(*source, filter)) list.push_back(source);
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
    if (!isStuck_) current_ = *found;
    // Recorded also when it was current already: the platform selects it again.
    desktop_.record(EffectKind::inputSourceSelected, chosen->spec.identifier);
    desktop_.scheduler().sleepFor(selectionDuration_);
    return 0;
}

platform::FieldRef SimInputSources::focusedField() {
    desktop_.requireMainQueue("focusedField");
    if (!focusedFieldName_) return nullptr;
    return std::make_shared<const std::string>(*focusedFieldName_);
}

int SimInputSources::selectInputSource(const platform::InputSourceRef& source, const platform::FieldRef& field) {
    // Only focusedField() makes fields here.
    if (field) fieldsOfSelections_.push_back(*static_cast<const std::string*>(field.get()));
    return selectInputSource(source);
}

std::optional<platform::Value> SimInputSources::property(const platform::InputSourceRef& source,
                                                         std::string_view propertyName) {
    desktop_.requireMainQueue("TISGetInputSourceProperty");
    const Source* known = asSource(source);
    const platform::Value* value = known ? heldProperty(*known, propertyName) : nullptr;
    if (value == nullptr) return std::nullopt;
    return *value;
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

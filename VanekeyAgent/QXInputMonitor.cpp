#include "VanekeyAgent/QXInputMonitor.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string_view>

#include "Platform/Dispatch.h"
#include "Platform/UserDefaults.h"
#include "Platform/Workspace.h"
#include "VanekeyAgent/QXKeyboardEventListener.h"
#include "VanekeyAgent/QXLocationIndex.h"
#include "VanekeyAgent/QXSharedSettings.h"
#include "VanekeyAgent/QXTextEquivalence.h"
#include "VanekeyAgent/QXUIFocusManager.h"

namespace {

constexpr platform::Duration kCheckDelay = QXInputMonitor::checkDelay;

bool isEqual(std::string_view first, std::string_view second) {
    return QXTextEquivalence::areCanonicallyEquivalent(first, second);
}

// The six attributes of the same-element test, in the order they are compared.
struct ComparedAttribute {
    std::string_view key;
    std::string LocationInfo::*field;
};
constexpr std::array<ComparedAttribute, 6> kSameElementAttributes{{
    {LocationInfo::descriptionKey, &LocationInfo::axDescription},
    {LocationInfo::placeholderValueKey, &LocationInfo::axPlaceholderValue},
    {LocationInfo::roleKey, &LocationInfo::axRole},
    {LocationInfo::roleDescriptionKey, &LocationInfo::axRoleDescription},
    {LocationInfo::subroleKey, &LocationInfo::axSubrole},
    {LocationInfo::titleKey, &LocationInfo::axTitle},
}};

// Whether the record matches, its application aside.
bool matches(const platform::Dictionary& record, const LocationInfo& current) {
    // The identifier and help-text tests apply only to records that hold both as strings.
    const std::optional<std::string_view> identifier = platform::stringFor(record, LocationInfo::identifierKey);
    const std::optional<std::string_view> help = platform::stringFor(record, LocationInfo::helpKey);
    if (identifier && help) {
        if (!identifier->empty() && isEqual(*identifier, current.axIdentifier)) return true;
        if (!help->empty() && isEqual(*help, current.axHelp)) return true;
    }
    return QXInputMonitor::isSameElement(record, current);
}

// The first match decides, also when it names no input source.
std::optional<std::string> inputSourceOf(const platform::Dictionary& record) {
    const std::optional<std::string_view> inputID = platform::stringFor(record, LocationInfo::inputIdKey);
    if (!inputID) return std::nullopt;
    return std::string(*inputID);
}

}  // namespace

void QXInputMonitor::handleMouseDown() {
    // Each press gets its own check: nothing is merged or cancelled.
    platform::mainQueue()->asyncAfter(platform::now() + kCheckDelay, [] { checkAndSwitchInput(); });
}

void QXInputMonitor::deriveLocationIndexes() {
    const platform::UserDefaultsRef settings = QXSharedSettings::open();
    if (!settings) return;
    for (std::string_view key : {QXSharedSettings::storeLocationListKey, QXSharedSettings::directLocationListKey}) {
        settings->setDerivation(key, [](const platform::Value* value) -> std::shared_ptr<const void> {
            std::shared_ptr<const platform::Array> list = value ? value->arrayRef() : nullptr;
            if (!list) return nullptr;
            return std::make_shared<const QXLocationIndex>(list);
        });
    }
}

void QXInputMonitor::checkAndSwitchInput() {
    // Until the settings are in, a click switches nothing rather than wait for them.
    if (!QXSharedSettings::isLoaded()) return;
    // Absent exactly when no companion edition runs: the companion test is in it.
    const std::optional<std::string_view> key = QXSharedSettings::locationInfoKey();
    if (!key) return;
    const platform::UserDefaultsRef settings = QXSharedSettings::open();
    if (!settings) return;
    // Most clicks are in applications without records: the index the store made of the list
    // as it stands says so, without the list read.
    if (const std::shared_ptr<const void> made = settings->derivedForKey(*key)) {
        const auto& index = *static_cast<const QXLocationIndex*>(made.get());
        if (!index.isEveryElementARecord()) return;
        const platform::ApplicationRef frontmost = platform::workspace().frontmostApplication();
        if (!frontmost || !frontmost->bundleIdentifier) return;
        if (index.recordsOf(*frontmost->bundleIdentifier).empty()) return;
    }
    // The list and its index in one read of the settings.
    platform::UserDefaultsSuite::ValueAndDerived read = settings->objectAndDerivedForKey(*key);
    const std::shared_ptr<const platform::Array> locations = read.value ? read.value->arrayRef() : nullptr;
    if (!locations) return;

    // Made where the list was taken, unless the read gave another revision (or none was made).
    std::shared_ptr<const QXLocationIndex> index =
        std::static_pointer_cast<const QXLocationIndex>(std::move(read.derived));
    if (!index || !index->isOf(locations)) index = QXLocationIndex::of(locations);
    if (!index->isEveryElementARecord()) return;

    const platform::ApplicationRef frontmost = platform::workspace().frontmostApplication();
    if (!frontmost || !frontmost->bundleIdentifier) return;
    // Before any accessibility call: clicks in applications without a record cost none.
    if (index->recordsOf(*frontmost->bundleIdentifier).empty()) return;

    const std::optional<LocationInfo> current = QXUIFocusManager::currentLocationInfo();
    if (!current) return;
    const std::optional<std::string> inputSourceID =
        matchLocation(*locations, index->recordsOf(current->bundleIdentifier), *current);
    if (!inputSourceID) return;
    selectInputSource(*inputSourceID);
}

std::optional<std::string> QXInputMonitor::matchLocation(const platform::Array& locations,
                                                         const LocationInfo& current) {
    for (const platform::Value& element : locations) {
        const platform::Dictionary* record = element.asDictionary();
        if (!record) continue;
        const std::optional<std::string_view> application =
            platform::stringFor(*record, LocationInfo::bundleIdentifierKey);
        if (!application || !isEqual(*application, current.bundleIdentifier)) continue;
        if (matches(*record, current)) return inputSourceOf(*record);
    }
    return std::nullopt;
}

std::optional<std::string> QXInputMonitor::matchLocation(const platform::Array& locations,
                                                         std::span<const std::uint32_t> candidates,
                                                         const LocationInfo& current) {
    for (const std::uint32_t position : candidates) {
        const platform::Dictionary* record = position < locations.size() ? locations[position].asDictionary() : nullptr;
        if (record && matches(*record, current)) return inputSourceOf(*record);
    }
    return std::nullopt;
}

bool QXInputMonitor::isSameElement(const platform::Dictionary& record, const LocationInfo& current) {
    // The current description holds every attribute as a string, so an attribute agrees only
    // when the record holds it as an equal string.
    return std::all_of(kSameElementAttributes.begin(), kSameElementAttributes.end(),
                       [&](const ComparedAttribute& attribute) {
                           const std::optional<std::string_view> recorded = platform::stringFor(record, attribute.key);
                           return recorded && isEqual(*recorded, current.*attribute.field);
                       });
}

void QXInputMonitor::selectInputSource(std::string_view inputSourceID) {
    // The count comes first and stands whatever the selection finds.
    if (const platform::UserDefaultsRef settings = QXSharedSettings::open()) {
        std::int64_t switchTimes = settings->integerForKey(QXSharedSettings::switchTimesKey);
        // The count only informs the companion; at the top it stays rather than wrap.
        if (switchTimes < std::numeric_limits<std::int64_t>::max()) ++switchTimes;
        settings->setInteger(QXSharedSettings::switchTimesKey, switchTimes);
    }
    QXKeyboardEventListener::selectInputSource(inputSourceID);
}

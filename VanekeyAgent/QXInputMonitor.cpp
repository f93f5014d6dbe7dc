#include "VanekeyAgent/QXInputMonitor.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "Platform/Dispatch.h"
#include "Platform/UserDefaults.h"
#include "Platform/Workspace.h"
#include "VanekeyAgent/QXKeyboardEventListener.h"
#include "VanekeyAgent/QXSharedSettings.h"
#include "VanekeyAgent/QXTextEquivalence.h"
#include "VanekeyAgent/QXUIFocusManager.h"

namespace {

// The focus settles a moment after the press; the check looks then.
constexpr platform::Duration kCheckDelay = platform::seconds(0.1);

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

}  // namespace

void QXInputMonitor::handleMouseDown() {
    // Each press gets its own check: nothing is merged or cancelled.
    platform::mainQueue()->asyncAfter(platform::now() + kCheckDelay, [] { checkAndSwitchInput(); });
}

void QXInputMonitor::checkAndSwitchInput() {
    if (!QXSharedSettings::isCompanionRunning()) return;
    const std::optional<std::string_view> key = QXSharedSettings::locationInfoKey();
    if (!key) return;
    const platform::UserDefaultsRef settings = QXSharedSettings::open();
    if (!settings) return;
    const std::shared_ptr<const platform::Array> locations = settings->arrayForKey(*key);
    if (!locations) return;

    // One element that is not a record voids the whole list. The identifiers are views into
    // the list, which `locations` keeps alive.
    std::vector<std::string_view> recordedApplications;
    recordedApplications.reserve(locations->size());
    for (const platform::Value& element : *locations) {
        const platform::Dictionary* record = element.asDictionary();
        if (!record) return;
        if (auto bundleIdentifier = platform::stringFor(*record, LocationInfo::bundleIdentifierKey)) {
            recordedApplications.push_back(*bundleIdentifier);
        }
    }

    const platform::ApplicationRef frontmost = platform::workspace().frontmostApplication();
    if (!frontmost || !frontmost->bundleIdentifier) return;
    // Before any accessibility call: clicks in applications without a record cost none.
    const std::string_view frontmostIdentifier = *frontmost->bundleIdentifier;
    if (std::none_of(recordedApplications.begin(), recordedApplications.end(),
                     [&](std::string_view recorded) { return isEqual(recorded, frontmostIdentifier); })) {
        return;
    }

    const std::optional<LocationInfo> current = QXUIFocusManager::currentLocationInfo();
    if (!current) return;
    const std::optional<std::string> inputSourceID = matchLocation(*locations, *current);
    if (!inputSourceID) return;
    selectInputSource(*inputSourceID);
}

std::optional<std::string> QXInputMonitor::matchLocation(const platform::Array& locations,
                                                         const LocationInfo& current) {
    for (const platform::Value& element : locations) {
        const platform::Dictionary* record = element.asDictionary();
        if (!record) continue;
        const auto bundleIdentifier = platform::stringFor(*record, LocationInfo::bundleIdentifierKey);
        if (!bundleIdentifier || !isEqual(*bundleIdentifier, current.bundleIdentifier)) continue;

        bool matches = false;
        // The identifier and help-text tests apply only to records that hold both as strings.
        const auto identifier = platform::stringFor(*record, LocationInfo::identifierKey);
        const auto help = identifier ? platform::stringFor(*record, LocationInfo::helpKey) : std::nullopt;
        if (identifier && help) {
            matches = (!identifier->empty() && isEqual(*identifier, current.axIdentifier)) ||
                      (!help->empty() && isEqual(*help, current.axHelp));
        }
        if (!matches) matches = isSameElement(*record, current);
        if (!matches) continue;

        // The first match decides, also when it names no input source.
        const auto inputID = platform::stringFor(*record, LocationInfo::inputIdKey);
        if (!inputID) return std::nullopt;
        return std::string(*inputID);
    }
    return std::nullopt;
}

bool QXInputMonitor::isSameElement(const platform::Dictionary& record, const LocationInfo& current) {
    // The current description holds every attribute as a string, so an attribute agrees only
    // when the record holds it as an equal string.
    return std::all_of(kSameElementAttributes.begin(), kSameElementAttributes.end(),
                       [&](const ComparedAttribute& attribute) {
                           const auto recorded = platform::stringFor(record, attribute.key);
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

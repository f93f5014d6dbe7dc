#include "VanekeyAgent/QXInputMonitor.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>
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

// The entries of a record that the identifier, help-text and same-element tests read: views
// into the record, absent unless the value is a string.
struct RecordEntries {
    std::optional<std::string_view> identifier;
    std::optional<std::string_view> help;
    std::optional<std::string_view> role;
    std::optional<std::string_view> roleDescription;
    std::optional<std::string_view> subrole;
    std::optional<std::string_view> title;
    std::optional<std::string_view> placeholderValue;
    std::optional<std::string_view> description;
};

struct EntrySlot {
    std::string_view key;
    std::optional<std::string_view> RecordEntries::*entry;
};
// In the record's own key order, so that one in-order walk of the record finds them all: the
// walk visits each of its few nodes once, where a lookup per key would descend eight times.
constexpr std::array<EntrySlot, 8> kEntriesInKeyOrder{{
    {LocationInfo::descriptionKey, &RecordEntries::description},
    {LocationInfo::helpKey, &RecordEntries::help},
    {LocationInfo::identifierKey, &RecordEntries::identifier},
    {LocationInfo::placeholderValueKey, &RecordEntries::placeholderValue},
    {LocationInfo::roleKey, &RecordEntries::role},
    {LocationInfo::roleDescriptionKey, &RecordEntries::roleDescription},
    {LocationInfo::subroleKey, &RecordEntries::subrole},
    {LocationInfo::titleKey, &RecordEntries::title},
}};
static_assert(std::is_sorted(kEntriesInKeyOrder.begin(), kEntriesInKeyOrder.end(),
                             [](const EntrySlot& a, const EntrySlot& b) { return a.key < b.key; }));

// One step of the walk: the entry of slot I, or absent when the record's next key is past it.
// Unrolled per slot, so that each key comparison has a constant length and stays inline.
template <std::size_t I>
void readEntry(platform::Dictionary::const_iterator& it, platform::Dictionary::const_iterator end,
               RecordEntries& entries) {
    constexpr std::string_view key = kEntriesInKeyOrder[I].key;
    for (; it != end; ++it) {
        const std::string_view recordKey = it->first;
        if (recordKey == key) {
            entries.*kEntriesInKeyOrder[I].entry = it->second.asString();
            ++it;
            return;
        }
        if (recordKey > key) return;
    }
}

template <std::size_t... I>
RecordEntries readEntries(const platform::Dictionary& record, std::index_sequence<I...>) {
    RecordEntries entries;
    auto it = record.begin();
    (readEntry<I>(it, record.end(), entries), ...);
    return entries;
}

RecordEntries readEntries(const platform::Dictionary& record) {
    return readEntries(record, std::make_index_sequence<kEntriesInKeyOrder.size()>());
}

// The six attributes of the same-element test, in the order they are compared.
struct ComparedAttribute {
    std::optional<std::string_view> RecordEntries::*entry;
    std::string LocationInfo::*field;
};
constexpr std::array<ComparedAttribute, 6> kSameElementAttributes{{
    {&RecordEntries::description, &LocationInfo::axDescription},
    {&RecordEntries::placeholderValue, &LocationInfo::axPlaceholderValue},
    {&RecordEntries::role, &LocationInfo::axRole},
    {&RecordEntries::roleDescription, &LocationInfo::axRoleDescription},
    {&RecordEntries::subrole, &LocationInfo::axSubrole},
    {&RecordEntries::title, &LocationInfo::axTitle},
}};

bool isSameElement(const RecordEntries& record, const LocationInfo& current) {
    // The current description holds every attribute as a string, so an attribute agrees only
    // when the record holds it as an equal string.
    return std::all_of(kSameElementAttributes.begin(), kSameElementAttributes.end(),
                       [&](const ComparedAttribute& attribute) {
                           const std::optional<std::string_view>& recorded = record.*attribute.entry;
                           return recorded && isEqual(*recorded, current.*attribute.field);
                       });
}

bool matches(const RecordEntries& record, const LocationInfo& current) {
    // The identifier and help-text tests apply only to records that hold both as strings.
    if (record.identifier && record.help) {
        if (!record.identifier->empty() && isEqual(*record.identifier, current.axIdentifier)) return true;
        if (!record.help->empty() && isEqual(*record.help, current.axHelp)) return true;
    }
    return isSameElement(record, current);
}

// The "BundleIdentifier" of each record, in list order, as a view into the list; absent when
// it is not a string.
using RecordedApplications = std::vector<std::optional<std::string_view>>;

// A long list lives in main memory, and each record is a small tree of its own: what the walk
// will read is requested ahead, in two steps, so that those loads overlap with the work on the
// records before. Far ahead the record itself; nearer, once that has arrived, the first and last
// of its entries, which the lookup and the walk start from.
constexpr std::size_t kPrefetchDistance = 8;

void prefetchRecord(const platform::Array& locations, std::size_t i) {
    if (i + 2 * kPrefetchDistance < locations.size()) {
        if (const platform::Dictionary* later = locations[i + 2 * kPrefetchDistance].asDictionary()) {
            __builtin_prefetch(later);
        }
    }
    if (i + kPrefetchDistance < locations.size()) {
        const platform::Dictionary* next = locations[i + kPrefetchDistance].asDictionary();
        if (next && !next->empty()) {
            __builtin_prefetch(&*next->begin());
            __builtin_prefetch(&*next->rbegin());
        }
    }
}

// The "InputID" of the first record that matches, or absent. `applicationOf(i, record)` gives
// record i's "BundleIdentifier", so that a walk that has them already need not look again.
template <typename ApplicationOf>
std::optional<std::string> firstMatch(const platform::Array& locations, const LocationInfo& current,
                                      ApplicationOf applicationOf) {
    for (std::size_t i = 0; i < locations.size(); ++i) {
        prefetchRecord(locations, i);
        const platform::Dictionary* record = locations[i].asDictionary();
        if (!record) continue;
        // Records of other applications cost no more than this.
        const std::optional<std::string_view> application = applicationOf(i, *record);
        if (!application || !isEqual(*application, current.bundleIdentifier)) continue;
        if (!matches(readEntries(*record), current)) continue;

        // The first match decides, also when it names no input source.
        const auto inputID = platform::stringFor(*record, LocationInfo::inputIdKey);
        if (!inputID) return std::nullopt;
        return std::string(*inputID);
    }
    return std::nullopt;
}

// Absent when an element is not a record: then the whole list counts for nothing.
std::optional<RecordedApplications> recordedApplications(const platform::Array& locations) {
    RecordedApplications applications;
    applications.reserve(locations.size());
    for (std::size_t i = 0; i < locations.size(); ++i) {
        prefetchRecord(locations, i);
        const platform::Dictionary* record = locations[i].asDictionary();
        if (!record) return std::nullopt;
        applications.push_back(platform::stringFor(*record, LocationInfo::bundleIdentifierKey));
    }
    return applications;
}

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

    // One walk serves both the test of every element and the matching later on: the views
    // point into the list, which `locations` keeps alive.
    const std::optional<RecordedApplications> applications = recordedApplications(*locations);
    if (!applications) return;

    const platform::ApplicationRef frontmost = platform::workspace().frontmostApplication();
    if (!frontmost || !frontmost->bundleIdentifier) return;
    // Before any accessibility call: clicks in applications without a record cost none.
    const std::string_view frontmostIdentifier = *frontmost->bundleIdentifier;
    if (std::none_of(applications->begin(), applications->end(), [&](const std::optional<std::string_view>& recorded) {
            return recorded && isEqual(*recorded, frontmostIdentifier);
        })) {
        return;
    }

    const std::optional<LocationInfo> current = QXUIFocusManager::currentLocationInfo();
    if (!current) return;
    const std::optional<std::string> inputSourceID = firstMatch(
        *locations, *current, [&](std::size_t i, const platform::Dictionary&) { return (*applications)[i]; });
    if (!inputSourceID) return;
    selectInputSource(*inputSourceID);
}

std::optional<std::string> QXInputMonitor::matchLocation(const platform::Array& locations,
                                                         const LocationInfo& current) {
    return firstMatch(locations, current, [](std::size_t, const platform::Dictionary& record) {
        return platform::stringFor(record, LocationInfo::bundleIdentifierKey);
    });
}

bool QXInputMonitor::isSameElement(const platform::Dictionary& record, const LocationInfo& current) {
    return ::isSameElement(readEntries(record), current);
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

// The location list's index by application: which records a click reads, and that matching
// through it finds what a walk of the whole list finds.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VanekeyAgent/LocationInfo.h"
#include "VanekeyAgent/QXInputMonitor.h"
#include "VanekeyAgent/QXLocationIndex.h"
#include "support/UnicodeBackend.h"

namespace {

using platform::Array;
using platform::Dictionary;
using platform::Value;
using Positions = std::vector<std::uint32_t>;

constexpr const char* kPinyin = "com.apple.inputmethod.SCIM.ITABC";
constexpr const char* kABC = "com.apple.keylayout.ABC";

LocationInfo titled(std::string bundleIdentifier, std::string title) {
    LocationInfo info;
    info.bundleIdentifier = std::move(bundleIdentifier);
    info.name = "App";
    info.axRole = "AXTextField";
    info.axTitle = std::move(title);
    return info;
}

// A record of `info` with its application entry replaced (nothing to remove it).
Value record(const LocationInfo& info, const char* inputID, std::optional<Value> application = std::nullopt,
             bool removeApplication = false) {
    Dictionary entries = info.toRecord();
    entries.insert_or_assign("InputID", inputID);
    if (application) entries.insert_or_assign("BundleIdentifier", *application);
    if (removeApplication) entries.erase("BundleIdentifier");
    return Value(std::move(entries));
}

Positions positions(const QXLocationIndex& index, std::string_view application) {
    const auto found = index.recordsOf(application);
    return Positions(found.begin(), found.end());
}

std::shared_ptr<const Array> shared(Array list) { return std::make_shared<const Array>(std::move(list)); }

// Records of one application, among others and among odd application entries: its records in
// list order, whichever canonical form they were recorded in; nothing else.
using LocationIndex = testing_support::WithPlatformUnicode;

TEST_F(LocationIndex, GivesTheRecordsOfAnApplicationInListOrder) {
    const LocationInfo cafe = titled("com.example.Caf\u00E9", "Find");
    const LocationInfo notes = titled("com.apple.Notes", "Find");
    const auto list = shared(Array{
        record(cafe, kABC),                                                 // 0
        record(notes, kABC),                                                // 1
        record(cafe, kPinyin, Value("com.example.Cafe\u0301")),             // 2: decomposed
        record(cafe, kABC, Value(7)),                                       // 3: not a string
        record(cafe, kABC, std::nullopt, true),                             // 4: none
        record(cafe, kABC, Value("")),                                      // 5: empty
        record(cafe, kABC, Value("com.example.caf\u00E9")),                 // 6: other case
        record(cafe, kABC, Value(std::string("com.example.Caf\xC3", 16))),  // 7: not UTF-8
        record(notes, kPinyin),                                             // 8
        record(cafe, kPinyin),                                              // 9
        Value(Dictionary{}),                                                // 10: empty record
    });
    const QXLocationIndex index(list);
    ASSERT_TRUE(index.isEveryElementARecord());
    EXPECT_EQ(positions(index, "com.example.Caf\u00E9"), (Positions{0, 2, 9}));
    EXPECT_EQ(positions(index, "com.example.Cafe\u0301"), (Positions{0, 2, 9}));
    EXPECT_EQ(positions(index, "com.apple.Notes"), (Positions{1, 8}));
    EXPECT_EQ(positions(index, ""), (Positions{5}));
    EXPECT_EQ(positions(index, "com.example.caf\u00E9"), (Positions{6}));
    // Bytes that are no UTF-8 equal only themselves, also where they begin like a form of é.
    EXPECT_EQ(positions(index, std::string("com.example.Caf\xC3", 16)), (Positions{7}));
    EXPECT_EQ(positions(index, "com.example.Caf"), Positions{});
    EXPECT_EQ(positions(index, "com.apple.TextEdit"), Positions{});
}

TEST_F(LocationIndex, AnElementThatIsNoRecordVoidsTheWholeList) {
    const LocationInfo cafe = titled("com.example.Caf\u00E9", "Find");
    for (const Value& odd : {Value("a text"), Value(Array{}), Value(3)}) {
        const QXLocationIndex index(shared(Array{record(cafe, kABC), odd, record(cafe, kPinyin)}));
        EXPECT_FALSE(index.isEveryElementARecord()) << platform::describe(odd);
        EXPECT_TRUE(index.recordsOf(cafe.bundleIdentifier).empty()) << platform::describe(odd);
    }
    EXPECT_TRUE(QXLocationIndex(shared(Array{})).isEveryElementARecord());
}

// Through the index the first match is the one the walk of the whole list finds: several
// records of one application that match, in other forms, interleaved with other applications.
TEST_F(LocationIndex, MatchingThroughTheIndexAgreesWithTheWalkOfTheList) {
    const LocationInfo find = titled("com.apple.TextEdit", "Find");
    const LocationInfo replace = titled("com.apple.TextEdit", "Replace");
    const LocationInfo notesFind = titled("com.apple.Notes", "Find");
    const LocationInfo decomposed = titled("com.example.Cafe\u0301", "Find");
    const std::vector<Array> lists{
        {},
        {record(notesFind, kABC), record(replace, kABC), record(find, kPinyin), record(find, kABC)},
        {record(find, kABC, Value(1)), record(find, kPinyin, std::nullopt, true), record(find, kABC)},
        {record(decomposed, kPinyin), record(titled("com.example.Caf\u00E9", "Find"), kABC)},
        {record(replace, kPinyin), record(notesFind, kPinyin), record(replace, kABC), record(find, kPinyin)},
    };
    const std::vector<LocationInfo> clicks{find, replace, notesFind, titled("com.example.Caf\u00E9", "Find"),
                                           titled("com.apple.TextEdit", "Other")};
    for (std::size_t l = 0; l < lists.size(); ++l) {
        const auto list = shared(lists[l]);
        const QXLocationIndex index(list);
        for (const LocationInfo& current : clicks) {
            EXPECT_EQ(QXInputMonitor::matchLocation(*list, index.recordsOf(current.bundleIdentifier), current),
                      QXInputMonitor::matchLocation(*list, current))
                << "list " << l << ", " << current.bundleIdentifier << " " << current.axTitle;
        }
    }
}

// One index per revision: the same shared list keeps its index; another list, also one made
// where an ended list was, gets its own.
TEST_F(LocationIndex, EachRevisionOfTheListHasItsOwnIndex) {
    const LocationInfo find = titled("com.apple.TextEdit", "Find");
    auto first = shared(Array{record(find, kABC)});
    const auto index = QXLocationIndex::of(first);
    EXPECT_EQ(QXLocationIndex::of(first), index);
    EXPECT_EQ(positions(*index, find.bundleIdentifier), (Positions{0}));

    const auto second = shared(Array{record(titled("com.apple.Notes", "Find"), kABC), record(find, kABC)});
    EXPECT_EQ(positions(*QXLocationIndex::of(second), find.bundleIdentifier), (Positions{1}));

    for (int round = 0; round < 8; ++round) {
        first.reset();
        first = shared(Array(static_cast<std::size_t>(round), record(titled("com.apple.Notes", "Find"), kABC)));
        EXPECT_TRUE(QXLocationIndex::of(first)->recordsOf(find.bundleIdentifier).empty()) << round;
    }
}

}  // namespace

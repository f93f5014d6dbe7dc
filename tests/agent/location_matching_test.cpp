// Location rules: which record a focused element matches, and the text equality they use.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "VanekeyAgent/LocationInfo.h"
#include "VanekeyAgent/QXInputMonitor.h"
#include "VanekeyAgent/QXTextEquivalence.h"
#include "support/UnicodeBackend.h"

namespace {

using platform::Array;
using platform::Dictionary;
using platform::Value;

// The two identifiers serve as labels for the answers below: matchLocation returns the InputID of
// the record that decided, so giving two records different identifiers shows which of them was
// taken. They have to stay different from each other.
constexpr const char* kPinyin = "com.apple.inputmethod.SCIM.ITABC";
constexpr const char* kABC = "com.apple.keylayout.ABC";

// The search field of an editor, as its focused element describes it.
LocationInfo searchField() {
    // All eight attributes are filled and differ from those of elsewhereInTextEdit(). A field left
    // empty here would agree with the empty subrole or placeholder there, and cases that should
    // fail on several attributes would fail on fewer.
    LocationInfo info;
    info.axIdentifier = "searchField";
    info.axHelp = "Search the document";
    info.axRole = "AXTextField";
    info.axRoleDescription = "search text field";
    info.axSubrole = "AXSearchField";
    info.axTitle = "Find";
    info.axPlaceholderValue = "Search";
    info.axDescription = "search";
    info.bundleIdentifier = "com.apple.TextEdit";
    info.name = "TextEdit";
    return info;
}

// The description as it stands when nothing has the focus.
LocationInfo noFocus() {
    // The eight attributes keep their defaults. The tests that use this expect toRecord() to write
    // them as empty strings, because an entry that is missing does not count as equal to an empty
    // one.
    LocationInfo info;
    info.bundleIdentifier = "com.apple.TextEdit";
    info.name = "TextEdit";
    return info;
}

// A record captured at `captured`, with each change applied (a value to set, nothing to remove).
using Changes = std::vector<std::pair<std::string, std::optional<Value>>>;
// The changes are applied last and in order, so they can also replace what was captured. Without
// an inputID no InputID entry is added, which is how the cases build a record that matches but
// names no input source.
Value record(const LocationInfo& captured, std::optional<Value> inputID, const Changes& changes = {}) {
    Dictionary entries = captured.toRecord();
    if (inputID) entries.insert_or_assign("InputID", *inputID);
    for (const auto& [key, value] : changes) {
        if (value) {
            // The key is usually there already from toRecord(). A plain insert would keep the
            // captured value and leave the case testing an unchanged record.
            entries.insert_or_assign(key, *value);
        } else {
            // Removing the key is not the same as setting it to "": an absent AXHelp switches off
            // the identifier and help tests, while an empty one leaves them on.
            entries.erase(key);
        }
    }
    return Value(std::move(entries));
}

// Everything but the three tested groups differs from searchField(): each case names what it
// makes equal.
LocationInfo elsewhereInTextEdit() {
    // The application is the same as in searchField(), so a record made from this passes the
    // application check against that field, and the attributes alone decide.
    LocationInfo info;
    info.axIdentifier = "bodyText";
    info.axHelp = "The document";
    info.axRole = "AXTextArea";
    info.axRoleDescription = "text entry area";
    info.axSubrole = "";
    info.axTitle = "Untitled";
    info.axPlaceholderValue = "";
    info.axDescription = "body";
    info.bundleIdentifier = "com.apple.TextEdit";
    info.name = "TextEdit";
    return info;
}

// An `expected` of nothing covers two outcomes that matchLocation does not tell apart: no record
// matched, or the first match had no string as its InputID. The case name says which is meant.
struct MatchCase {
    const char* name;
    Array list;
    LocationInfo current;
    std::optional<std::string> expected;
};

using LocationMatching = testing_support::WithPlatformUnicode;
using LocationTextEquivalence = testing_support::WithPlatformUnicode;

TEST_F(LocationMatching, TheFirstMatchingRecordDecides) {
    const LocationInfo field = searchField();
    const LocationInfo other = elsewhereInTextEdit();
    const MatchCase cases[] = {
        {"an empty list", Array{}, field, std::nullopt},
        {"equal identifiers match although everything else differs",
         Array{record(other, kPinyin, {{"AXIdentifier", "searchField"}})}, field, kPinyin},
        {"equal help text matches when the identifier is empty",
         Array{record(other, kPinyin, {{"AXIdentifier", ""}, {"AXHelp", "Search the document"}})}, field, kPinyin},
        {"equal help text matches when the identifiers differ",
         Array{record(other, kPinyin, {{"AXHelp", "Search the document"}})}, field, kPinyin},
        {"empty identifiers and help texts match nothing by themselves",
         Array{record(other, kPinyin, {{"AXIdentifier", ""}, {"AXHelp", ""}})},
         [&] {
             LocationInfo empty = other;
             empty.axIdentifier.clear();
             empty.axHelp.clear();
             empty.axTitle = "Elsewhere";
             return empty;
         }(),
         std::nullopt},
        {"the six attributes match when identifier and help are empty",
         Array{record(field, kPinyin, {{"AXIdentifier", ""}, {"AXHelp", ""}})}, field, kPinyin},
        {"the six attributes match when identifier and help differ",
         Array{record(field, kPinyin, {{"AXIdentifier", "old"}, {"AXHelp", "old help"}})}, field, kPinyin},
        {"Name is never compared", Array{record(field, kPinyin, {{"Name", "Other Name"}})}, field, kPinyin},
        {"further keys of a record are ignored",
         Array{record(field, kPinyin, {{"Colour", Value(3)}, {"Note", "mine"}})}, field, kPinyin},
        {"no record matches", Array{record(other, kPinyin), record(other, kABC)}, field, std::nullopt},
        {"of two matching records the earlier decides", Array{record(field, kABC), record(field, kPinyin)}, field,
         kABC},
        {"a record that does not match is passed over", Array{record(other, kABC), record(field, kPinyin)}, field,
         kPinyin},
        {"a first match without InputID ends the search", Array{record(field, std::nullopt), record(field, kPinyin)},
         field, std::nullopt},
        {"a first match whose InputID is a number ends the search",
         Array{record(field, Value(7)), record(field, kPinyin)}, field, std::nullopt},
        {"a record of another application never matches",
         Array{record(field, kABC, {{"BundleIdentifier", "com.apple.Notes"}})}, field, std::nullopt},
        {"a record of another application is passed over",
         Array{record(field, kABC, {{"BundleIdentifier", "com.apple.textedit"}}), record(field, kPinyin)}, field,
         kPinyin},
        {"a record without BundleIdentifier is passed over",
         Array{record(field, kABC, {{"BundleIdentifier", std::nullopt}}), record(field, kPinyin)}, field, kPinyin},
        {"a record whose BundleIdentifier is not a string is passed over",
         Array{record(field, kABC, {{"BundleIdentifier", Value(Array{Value("com.apple.TextEdit")})}}),
               record(field, kPinyin)},
         field, kPinyin},
        {"an empty record is passed over", Array{Value(Dictionary{}), record(field, kPinyin)}, field, kPinyin},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QXInputMonitor::matchLocation(c.list, c.current), c.expected) << c.name;
    }
}

TEST_F(LocationMatching, TheFirstTwoTestsNeedBothIdentifierAndHelpAsStrings) {
    const LocationInfo field = searchField();
    const LocationInfo other = elsewhereInTextEdit();
    struct Case {
        const char* name;
        Changes changes;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"identifier equal, help missing", {{"AXIdentifier", "searchField"}, {"AXHelp", std::nullopt}}, std::nullopt},
        {"identifier equal, help a number", {{"AXIdentifier", "searchField"}, {"AXHelp", Value(0)}}, std::nullopt},
        {"help equal, identifier missing",
         {{"AXIdentifier", std::nullopt}, {"AXHelp", "Search the document"}},
         std::nullopt},
        {"help equal, identifier a Boolean",
         {{"AXIdentifier", Value(false)}, {"AXHelp", "Search the document"}},
         std::nullopt},
        {"help equal, identifier empty but present",
         {{"AXIdentifier", ""}, {"AXHelp", "Search the document"}},
         kPinyin},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QXInputMonitor::matchLocation(Array{record(other, kPinyin, c.changes)}, field), c.expected) << c.name;
    }
    // Without the first two tests, the six attributes still decide.
    EXPECT_EQ(QXInputMonitor::matchLocation(
                  Array{record(field, kPinyin, {{"AXIdentifier", std::nullopt}, {"AXHelp", Value(1)}})}, field),
              kPinyin);
}

TEST_F(LocationMatching, ARecordCapturedWithoutFocusMatchesWhereverTheSixAreEmpty) {
    const Array list{record(noFocus(), kABC)};
    EXPECT_EQ(QXInputMonitor::matchLocation(list, noFocus()), kABC);

    LocationInfo onlyIdentifiers = noFocus();
    onlyIdentifiers.axIdentifier = "canvas";
    onlyIdentifiers.axHelp = "Draw here";
    EXPECT_EQ(QXInputMonitor::matchLocation(list, onlyIdentifiers), kABC) << "identifier and help are not compared";

    LocationInfo titled = noFocus();
    titled.axTitle = "Canvas";
    EXPECT_EQ(QXInputMonitor::matchLocation(list, titled), std::nullopt);
}

TEST_F(LocationMatching, TextIsComparedExactlyButCanonicallyEquivalentTextIsEqual) {
    LocationInfo current = searchField();
    current.axIdentifier.clear();
    current.axHelp.clear();
    current.axTitle = "Café";  // precomposed é
    struct Case {
        const char* name;
        Changes changes;
        bool matches;
    };
    const Case cases[] = {
        {"the same bytes", {}, true},
        {"a decomposed title", {{"AXTitle", "Cafe\u0301"}}, true},
        {"a title in other letter case", {{"AXTitle", "café"}}, false},
        {"a title in capitals", {{"AXTitle", "CAFÉ"}}, false},
        {"a title with a trailing space", {{"AXTitle", "Café "}}, false},
        {"a title without the accent", {{"AXTitle", "Cafe"}}, false},
        {"a role in other letter case", {{"AXRole", "AXTextfield"}}, false},
    };
    for (const auto& c : cases) {
        const Array list{record(current, kABC, c.changes)};
        EXPECT_EQ(QXInputMonitor::matchLocation(list, current).has_value(), c.matches) << c.name;
    }

    // Through the identifier test as well: the record decomposed, the element precomposed.
    LocationInfo named = elsewhereInTextEdit();
    named.axIdentifier = "r\u00e9sum\u00e9Field";
    const Array byIdentifier{record(searchField(), kPinyin, {{"AXIdentifier", "re\u0301sume\u0301Field"}})};
    EXPECT_EQ(QXInputMonitor::matchLocation(byIdentifier, named), kPinyin);
    named.axIdentifier = "R\u00e9sum\u00e9Field";
    EXPECT_EQ(QXInputMonitor::matchLocation(byIdentifier, named), std::nullopt);
}

TEST_F(LocationMatching, TheSameElementNeedsAllSixAsEqualStrings) {
    const LocationInfo field = searchField();
    EXPECT_TRUE(QXInputMonitor::isSameElement(*record(field, kABC).asDictionary(), field));
    LocationInfo emptySix = noFocus();
    emptySix.axIdentifier = "differs";
    EXPECT_TRUE(QXInputMonitor::isSameElement(*record(noFocus(), std::nullopt).asDictionary(), emptySix))
        << "empty strings agree; identifier and help are no part of this test";

    const char* const six[] = {"AXDescription",     "AXPlaceholderValue", "AXRole",
                               "AXRoleDescription", "AXSubrole",          "AXTitle"};
    for (const char* attribute : six) {
        for (const auto& [what, value] : std::vector<std::pair<const char*, std::optional<Value>>>{
                 {"missing", std::nullopt}, {"a number", Value(1)}, {"different", Value("other")}}) {
            EXPECT_FALSE(
                QXInputMonitor::isSameElement(*record(field, kABC, {{attribute, value}}).asDictionary(), field))
                << attribute << " " << what;
        }
        // A record without the attribute does not agree with a description where it is empty.
        EXPECT_FALSE(QXInputMonitor::isSameElement(*record(noFocus(), kABC, {{attribute, std::nullopt}}).asDictionary(),
                                                   noFocus()))
            << attribute << " missing against empty";
    }
}

TEST_F(LocationTextEquivalence, CanonicallyEquivalentTextIsEqualAndNothingElseIs) {
    struct Case {
        std::string_view first;
        std::string_view second;
        bool equivalent;
    };
    const Case cases[] = {
        {"", "", true},
        {"AXTextField", "AXTextField", true},
        {"AXTextField", "AXTextfield", false},
        // Texts of one length that differ in one byte, at each length the byte comparison treats
        // on its own.
        {"abc", "axc", false},
        {"field1", "field2", false},
        {"IDENTIFIER_1", "IDENTIFIER_2", false},
        {"com.apple.keylayout.ABC", "com.apple.keylayout.ABD", false},
        {"Café", "Cafe\u0301", true},
        {"Cafe\u0301", "Cafe\u0301", true},
        {"café", "Café", false},
        {"Café", "Café ", false},
        {" Café", "Café", false},
        // Singletons whose normal form is ASCII: one side ASCII is not enough to compare bytes.
        {"\u212A", "K", true},       // KELVIN SIGN
        {"a\u037Eb", "a;b", true},   // GREEK QUESTION MARK
        {"\u212B", "\u00C5", true},  // ANGSTROM SIGN
        // The sign last, at every length the byte scan treats on its own.
        {"abcd\u212B", "abcd\u00C5", true},
        {"12345678\u212B", "12345678\u00C5", true},
        {"form field label\u212B", "form field label\u00C5", true},
        {"q\u0307\u0323", "q\u0323\u0307", true},  // combining marks in either order
        {"\uD55C", "\u1112\u1161\u11AB", true},    // a Hangul syllable and its jamo
        {"微信", "微信", true},
        {"微信", "微博", false},
        // Compatibility is not canonical equivalence.
        {"\uFB01", "fi", false},
        {"\uFF21", "A", false},
        {"\u0301", "", false},
        // Bytes that are not UTF-8 equal only themselves, even where a decoder would make both U+FFFD.
        {"a\xFF", "a\xFF", true},
        {"a\xFF", "a\xFE", false},
        {"a\xFF", "a\uFFFD", false},
        {"e\xCC", "e\xCC\x81", false},
        {"e\u0301\xFF", "\u00E9\xFF", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QXTextEquivalence::areCanonicallyEquivalent(c.first, c.second), c.equivalent)
            << "'" << c.first << "' vs '" << c.second << "'";
        EXPECT_EQ(QXTextEquivalence::areCanonicallyEquivalent(c.second, c.first), c.equivalent)
            << "'" << c.second << "' vs '" << c.first << "'";
    }
}

}  // namespace

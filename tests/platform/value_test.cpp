// Property-list values: typed access, sharing and equality.
#include "Platform/Value.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Platform/UserDefaults.h"

namespace {

using platform::Value;

// Each of the eight values is put through all eight accessors, so of the 64 checks only the eight
// where accessor and type match may find something.
TEST(Value, TypedAccessGivesAbsentForAnotherType) {
    const Value values[] = {Value(platform::Dictionary{}),
                            Value(platform::Array{}),
                            Value("text"),
                            Value(true),
                            Value(std::int64_t{7}),
                            Value(0.5),
                            Value(platform::Data{1, 2}),
                            Value(platform::Date{10})};
    for (const auto& v : values) {
        // The checks compare two conditions for equality, so they fail both when an accessor
        // misses its own type and when it answers for another.
        auto type = v.type();
        EXPECT_EQ(v.asDictionary() != nullptr, type == Value::Type::dictionary);
        EXPECT_EQ(v.asArray() != nullptr, type == Value::Type::array);
        EXPECT_EQ(v.asString().has_value(), type == Value::Type::string);
        EXPECT_EQ(v.asBoolean().has_value(), type == Value::Type::boolean);
        EXPECT_EQ(v.asInteger().has_value(), type == Value::Type::integer);
        EXPECT_EQ(v.asReal().has_value(), type == Value::Type::real);
        EXPECT_EQ(v.asData() != nullptr, type == Value::Type::data);
        EXPECT_EQ(v.asDate().has_value(), type == Value::Type::date);
    }
    // A Boolean is not an integer and an integer is not a Boolean, as in a property list.
    EXPECT_FALSE(Value(true).asInteger());
    EXPECT_FALSE(Value(1).asBoolean());
}

TEST(Value, CopiesShareTheTreeAndCompareDeeply) {
    Value list(platform::Array{Value(platform::Dictionary{{"Name", Value("微信")}})});
    Value copy = list;  // NOLINT(performance-unnecessary-copy-initialization): the copy is under test
    // asArray returns a pointer, so this compares addresses, not contents. The value built
    // separately below must have another address and still be equal, which only a comparison down
    // through the array and its dictionary can find.
    EXPECT_EQ(copy.asArray(), list.asArray()) << "a copy shares its storage";
    Value rebuilt(platform::Array{Value(platform::Dictionary{{"Name", Value("微信")}})});
    EXPECT_NE(rebuilt.asArray(), list.asArray());
    EXPECT_EQ(rebuilt, list);
    EXPECT_NE(Value(platform::Array{Value(platform::Dictionary{{"Name", Value("WeChat")}})}), list);
    // Numerically equal, yet an integer and a real remain different values.
    EXPECT_NE(Value(1), Value(1.0));
}

TEST(Value, DictionaryLookupsAreTyped) {
    platform::Dictionary d{
        {"s", Value("x")}, {"b", Value(false)}, {"i", Value(3)}, {"d", Value(platform::Dictionary{})}};
    EXPECT_EQ(platform::stringFor(d, "s"), "x");
    // The key is there but holds a Boolean: a value of another type reads as absent, just like a
    // missing key, and is not converted to text.
    EXPECT_FALSE(platform::stringFor(d, "b"));
    EXPECT_FALSE(platform::stringFor(d, "missing"));
    // Compared with false, because a plain EXPECT_FALSE would also pass if the lookup had found
    // nothing.
    EXPECT_EQ(platform::booleanFor(d, "b"), false);
    EXPECT_EQ(platform::integerFor(d, "i"), 3);
    EXPECT_NE(platform::dictionaryFor(d, "d"), nullptr);
    EXPECT_EQ(platform::arrayFor(d, "d"), nullptr);
    // The entries went in as s, b, i, d and are described in key order.
    EXPECT_EQ(platform::describe(Value(d)), "{\"b\": false, \"d\": {}, \"i\": 3, \"s\": \"x\"}");
}

// Text inline and shared, at the lengths around the boundary: every copy, move and assignment
// between the two keeps the bytes, also bytes that are NUL or above 0x7F.
TEST(Text, KeepsItsBytesAcrossCopiesMovesAndAssignments) {
    // The explicit length 3 keeps the text after the NUL, where a plain literal would end at "a".
    // The last text ends in 0xFF, a byte that never occurs in UTF-8, so the bytes must not be
    // validated or altered.
    std::vector<std::string> texts{"", "a", std::string("a\0b", 3), "\xE6\x96\x87\xFF"};
    for (std::size_t length : {22u, 23u, 24u, 100u}) texts.push_back(std::string(length, 'x'));
    for (const std::string& text : texts) {
        // Pairing each text with each other one makes the assignments replace short contents with
        // long, long with short, and equal with equal.
        for (const std::string& other : texts) {
            platform::Text original(text);
            platform::Text copy = original;
            EXPECT_EQ(copy.view(), text);
            platform::Text moved = std::move(copy);
            EXPECT_EQ(moved.view(), text);
            platform::Text target(other);
            target = moved;
            EXPECT_EQ(target.view(), text) << text.size() << " over " << other.size();
            platform::Text movedOver(other);
            movedOver = std::move(target);
            EXPECT_EQ(movedOver.view(), text) << text.size() << " over " << other.size();
            // Going through a reference gives a self-assignment without the same name on both
            // sides, which compilers may warn about. Letting go of the old contents before taking
            // the new would lose the text here.
            const platform::Text& itself = movedOver;
            movedOver = itself;
            EXPECT_EQ(movedOver.view(), text);
            // Checked last, after the copy was moved from and its contents passed on: none of that
            // may reach the original.
            EXPECT_EQ(original.view(), text);
            EXPECT_EQ(platform::Text(std::string(text)).view(), text);
            // One byte more than the size takes in the terminator, and comparing by length also
            // covers what follows an embedded NUL.
            EXPECT_EQ(std::string_view(original.c_str(), text.size() + 1),
                      std::string_view(text.c_str(), text.size() + 1));
        }
    }
}

// The dictionary keeps its keys unique and in the order of their bytes, whatever the order of
// insertion; a map's rules for an existing key.
TEST(Dictionary, KeepsKeysUniqueAndInByteOrderAsAMapDoes) {
    // Ten keys, eight of them distinct. In byte order they are "", "B", "a", "ab", "b", the k's,
    // 0x7F and 0xC3 0xA9; comparing signed chars would wrongly put the last one near the front.
    const std::vector<std::string> keys{"b", "a", "\xC3\xA9", "B", "", "ab", "a", std::string(30, 'k'), "\x7F", "b"};
    platform::Dictionary dictionary;
    std::map<std::string, int, std::less<>> reference;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // The value is the insertion index, so it shows which duplicate stayed: "a" must keep 1,
        // not 6, and "b" must keep 0, not 9.
        const bool inserted = dictionary.emplace(keys[i], Value(static_cast<int>(i))).second;
        EXPECT_EQ(inserted, reference.emplace(keys[i], static_cast<int>(i)).second) << keys[i];
    }
    auto sameAsReference = [&] {
        std::vector<std::pair<std::string, std::int64_t>> seen;
        for (const auto& [key, value] : dictionary) seen.emplace_back(std::string(key), *value.asInteger());
        // Comparing sequences checks order, keys, values and count at once.
        return seen == std::vector<std::pair<std::string, std::int64_t>>(reference.begin(), reference.end());
    };
    EXPECT_TRUE(sameAsReference());

    // Unlike emplace, this replaces the value of an existing key: "a" goes from 1 to 40. The new
    // "aa" has to land between "a" and "ab".
    dictionary.insert_or_assign("a", Value(40));
    reference.insert_or_assign("a", 40);
    dictionary.insert_or_assign("aa", Value(41));
    reference.insert_or_assign("aa", 41);
    EXPECT_EQ(dictionary.erase("B"), 1u);
    EXPECT_EQ(dictionary.erase("B"), 0u);
    reference.erase("B");
    EXPECT_TRUE(sameAsReference());
    for (const auto& [key, value] : reference) EXPECT_EQ(platform::integerFor(dictionary, key), value) << key;
    EXPECT_EQ(platform::find(dictionary, "c"), nullptr);
    // The key is two bytes long, so a lookup that stopped at the NUL would wrongly find "a".
    EXPECT_EQ(platform::find(dictionary, std::string_view("a\0", 2)), nullptr);

    // Built from entries in any order, the first of equal keys stays.
    const platform::Dictionary built(platform::Dictionary::Entries{{"z", 1}, {"y", 2}, {"z", 3}, {"x", 4}});
    // "z" keeps 1, not the later 3. The extra parentheses stop the macro from splitting its
    // argument at the commas inside the braces.
    EXPECT_EQ(built, (platform::Dictionary{{"x", 4}, {"y", 2}, {"z", 1}}));
    EXPECT_EQ((platform::Dictionary{{"k", 1}, {"k", 2}}).size(), 1u);
}

TEST(StringBoolValue, ReadsTextAsThePlatformDoes) {
    // "  +0042" is true because of the 4 after the spaces, sign and zeros, while "-0" has no other
    // digit to make it true. Words without a meaning here, such as "maybe", and empty text count
    // as false.
    const std::pair<const char*, bool> cases[] = {
        {"YES", true}, {"yes", true},    {"true", true}, {"T", true}, {"1", true},   {"  +0042", true}, {"NO", false},
        {"no", false}, {"false", false}, {"0", false},   {"", false}, {"-0", false}, {"maybe", false},
    };
    for (auto [text, value] : cases) EXPECT_EQ(platform::stringBoolValue(text), value) << text;
}

}  // namespace

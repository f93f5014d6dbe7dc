// Property-list values: typed access, sharing and equality.
#include "Platform/Value.h"

#include <gtest/gtest.h>

#include "Platform/UserDefaults.h"

namespace {

using platform::Value;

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
    EXPECT_EQ(copy.asArray(), list.asArray()) << "a copy shares its storage";
    Value rebuilt(platform::Array{Value(platform::Dictionary{{"Name", Value("微信")}})});
    EXPECT_NE(rebuilt.asArray(), list.asArray());
    EXPECT_EQ(rebuilt, list);
    EXPECT_NE(Value(platform::Array{Value(platform::Dictionary{{"Name", Value("WeChat")}})}), list);
    EXPECT_NE(Value(1), Value(1.0));
}

TEST(Value, DictionaryLookupsAreTyped) {
    platform::Dictionary d{
        {"s", Value("x")}, {"b", Value(false)}, {"i", Value(3)}, {"d", Value(platform::Dictionary{})}};
    EXPECT_EQ(platform::stringFor(d, "s"), "x");
    EXPECT_FALSE(platform::stringFor(d, "b"));
    EXPECT_FALSE(platform::stringFor(d, "missing"));
    EXPECT_EQ(platform::booleanFor(d, "b"), false);
    EXPECT_EQ(platform::integerFor(d, "i"), 3);
    EXPECT_NE(platform::dictionaryFor(d, "d"), nullptr);
    EXPECT_EQ(platform::arrayFor(d, "d"), nullptr);
    EXPECT_EQ(platform::describe(Value(d)), "{\"b\": false, \"d\": {}, \"i\": 3, \"s\": \"x\"}");
}

TEST(StringBoolValue, ReadsTextAsThePlatformDoes) {
    const std::pair<const char*, bool> cases[] = {
        {"YES", true}, {"yes", true},    {"true", true}, {"T", true}, {"1", true},   {"  +0042", true}, {"NO", false},
        {"no", false}, {"false", false}, {"0", false},   {"", false}, {"-0", false}, {"maybe", false},
    };
    for (auto [text, value] : cases) EXPECT_EQ(platform::stringBoolValue(text), value) << text;
}

}  // namespace

// The binary property-list writer: what it writes reads back (through libplist) as the same
// value, for every type, every width of number, count and reference, and text beyond ASCII.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "Platform/Value.h"
#include "Sim/BinaryPropertyList.h"
#include "Sim/PreferencesFile.h"

namespace {

using platform::Array;
using platform::Dictionary;
using platform::Value;

Value roundTrip(const Value& value) {
    std::string bytes = sim::writeBinaryPropertyList(value);
    EXPECT_TRUE(bytes.starts_with("bplist00"));
    sim::FileFormat format = sim::FileFormat::xml;
    auto back = sim::parsePropertyList(bytes, &format);
    EXPECT_TRUE(back.has_value());
    EXPECT_EQ(format, sim::FileFormat::binary);
    return back.value_or(Value(Dictionary{}));
}

TEST(BinaryPropertyList, EveryTypeReadsBackTheSame) {
    Array numbers;
    for (std::int64_t n :
         {std::int64_t{0}, std::int64_t{14}, std::int64_t{255}, std::int64_t{256}, std::int64_t{65535},
          std::int64_t{65536}, std::int64_t{4294967295}, std::int64_t{4294967296},
          std::numeric_limits<std::int64_t>::max(), std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
        numbers.emplace_back(n);
    }
    Dictionary root{
        {"numbers", Value(std::move(numbers))},
        {"real", Value(-2.5e-7)},
        {"date", Value(platform::Date{789012345.123456})},
        {"early date", Value(platform::Date{-1.5})},
        {"yes", Value(true)},
        {"no", Value(false)},
        {"empty data", Value(platform::Data{})},
        {"data", Value(platform::Data(300, 0xAB))},
        {"", Value(std::string())},
        {"ascii longer than fifteen", Value(std::string("com.apple.inputmethod.SCIM.ITABC"))},
        {"中文键", Value(std::string("文本栏 ✓"))},
        {"outside the basic plane", Value(std::string("emoji 😀 and 𝄞"))},
        {"nested", Value(Dictionary{{"list", Value(Array{Value(Dictionary{}), Value(Array{})})}})},
    };
    EXPECT_EQ(roundTrip(Value(root)), Value(root));
}

TEST(BinaryPropertyList, ManyObjectsTakeWiderReferencesAndOffsets) {
    // More than 65 536 objects: four-byte references and offsets, and long counts.
    Array records;
    for (int i = 0; i < 40000; ++i) {
        records.emplace_back(Dictionary{{"AXIdentifier", Value("field " + std::to_string(i))},
                                        {"AXRole", Value(std::string("AXTextField"))},
                                        {"InputID", Value(std::string("com.apple.keylayout.ABC"))}});
    }
    Value root(Dictionary{{"arrOfLocationInfoPro", Value(std::move(records))}});
    std::string bytes = sim::writeBinaryPropertyList(root);
    EXPECT_EQ(sim::parsePropertyList(bytes), root);
    // Equal strings are written once: the shared keys and values do not repeat.
    EXPECT_LT(bytes.size(), std::size_t{40000} * 60);
}

TEST(BinaryPropertyList, TextThatIsNotUtf8IsRefused) {
    EXPECT_TRUE(sim::writeBinaryPropertyList(Value(Dictionary{{"bad", Value(std::string("\xC3\x28"))}})).empty());
    EXPECT_TRUE(sim::writeBinaryPropertyList(Value(Dictionary{{"\xFF", Value(true)}})).empty());
}

}  // namespace

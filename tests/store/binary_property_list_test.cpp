// The binary property-list writer: what it writes reads back (through libplist) as the same
// value, for every type, every width of number, count and reference, and text beyond ASCII.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Value.h"
#include "Store/BinaryPropertyList.h"
#include "Store/PreferencesFile.h"
#include "support/TestFiles.h"

namespace {

using platform::Array;
using platform::Dictionary;
using platform::Value;

Value roundTrip(const Value& value) {
    std::string bytes = store::writeBinaryPropertyList(value);
    EXPECT_TRUE(bytes.starts_with("bplist00"));
    store::FileFormat format = store::FileFormat::xml;
    auto back = store::parsePropertyList(bytes, &format);
    EXPECT_TRUE(back.has_value());
    EXPECT_EQ(format, store::FileFormat::binary);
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
    std::string bytes = store::writeBinaryPropertyList(root);
    EXPECT_EQ(store::parsePropertyList(bytes), root);
    // Equal strings are written once: the shared keys and values do not repeat.
    EXPECT_LT(bytes.size(), std::size_t{40000} * 60);
}

TEST(BinaryPropertyList, TextThatIsNotUtf8IsRefused) {
    EXPECT_TRUE(store::writeBinaryPropertyList(Value(Dictionary{{"bad", Value(std::string("\xC3\x28"))}})).empty());
    EXPECT_TRUE(store::writeBinaryPropertyList(Value(Dictionary{{"\xFF", Value(true)}})).empty());
}

}  // namespace

namespace {

// The direct reader gives what libplist's tree gives: the same value, the same unsigned
// integers, the same refusal to rewrite, on every settings file the tests and fuzzing hold.
TEST(BinaryPropertyListReader, ReadsWhatLibplistsTreeGives) {
    std::vector<std::filesystem::path> files;
    for (const char* folder :
         {VANEKEY_TEST_DATA_DIR "/prefs", VANEKEY_TEST_DATA_DIR "/fuzz-regressions/settings_file_fuzz",
          VANEKEY_FUZZ_CORPUS_DIR "/settings_file_fuzz"}) {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
    }
    std::vector<std::string> inputs;
    inputs.reserve(files.size() + 2);
    for (const auto& file : files) inputs.push_back(testing_support::readBytes(file));
    // Values of every kind the writer makes, dates among them (which go to libplist).
    inputs.push_back(store::writeBinaryPropertyList(
        Value(Dictionary{{"int", Value(std::int64_t{-5})},
                         {"big", Value(std::numeric_limits<std::int64_t>::max())},
                         {"real", Value(0.1)},
                         {"data", Value(platform::Data{1, 2, 3})},
                         {"text", Value("\u6587\u672c \U0001F600")},
                         {"list", Value(Array{Value(true), Value(false), Value(Dictionary{{"k", Value("v")}})})}})));
    inputs.push_back(store::writeBinaryPropertyList(Value(Dictionary{{"date", Value(platform::Date{12.5})}})));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const store::ParsedPropertyList direct = store::parsePropertyListExactly(inputs[i]);
        const store::ParsedPropertyList reference = store::parsePropertyListThroughLibplist(inputs[i]);
        const std::string name = i < files.size() ? files[i].filename().string() : "written " + std::to_string(i);
        ASSERT_EQ(direct.value.has_value(), reference.value.has_value()) << name;
        if (!direct.value) continue;
        EXPECT_EQ(platform::describe(*direct.value), platform::describe(*reference.value)) << name;
        EXPECT_EQ(direct.format, reference.format) << name;
        EXPECT_EQ(direct.uncarried, reference.uncarried) << name;
        // Unsigned integers written back the same way.
        EXPECT_EQ(store::serializePropertyList(*direct.value, direct.format),
                  store::serializePropertyList(*reference.value, reference.format))
            << name;
    }
}

}  // namespace

namespace {

void appendBigEndian(std::string& out, std::uint64_t value, unsigned bytes) {
    for (unsigned i = bytes; i-- > 0;) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A binary file of one dictionary whose keys stand in the order given, as no writer of ours
// would put them: keys of six ASCII characters, values four-byte integers.
std::string binaryDictionaryInOrder(const std::vector<std::pair<std::string, std::int64_t>>& entries) {
    const std::uint64_t count = entries.size();
    const std::uint64_t objects = 1 + 2 * count;
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    offsets.push_back(out.size());
    out.push_back(static_cast<char>(0xDF));
    out.push_back(static_cast<char>(0x13));
    appendBigEndian(out, count, 8);
    for (std::uint64_t i = 0; i < count; ++i) appendBigEndian(out, 1 + i, 4);
    for (std::uint64_t i = 0; i < count; ++i) appendBigEndian(out, 1 + count + i, 4);
    for (const auto& [key, value] : entries) {
        offsets.push_back(out.size());
        out.push_back(static_cast<char>(0x50 | key.size()));
        out += key;
    }
    for (const auto& [key, value] : entries) {
        offsets.push_back(out.size());
        out.push_back(static_cast<char>(0x12));
        appendBigEndian(out, static_cast<std::uint64_t>(value), 4);
    }
    const std::uint64_t table = out.size();
    for (std::uint64_t offset : offsets) appendBigEndian(out, offset, 4);
    out.append(6, '\0');
    out.push_back(4);  // offset size
    out.push_back(4);  // reference size
    appendBigEndian(out, objects, 8);
    appendBigEndian(out, 0, 8);
    appendBigEndian(out, table, 8);
    return out;
}

std::string sixCharacterKey(int n) {
    std::string digits = std::to_string(n);
    return "k" + std::string(5 - digits.size(), '0') + digits;
}

// Keys in reverse order cost a sort, not a move of every later entry per key: a hostile file of
// many keys reads in time (the test's timeout catches a quadratic build) and reads right.
TEST(PropertyListReaders, KeysInReverseOrderReadSorted) {
    constexpr int kKeys = 50000;
    std::vector<std::pair<std::string, std::int64_t>> entries;
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>";
    for (int n = kKeys - 1; n >= 0; --n) {
        entries.emplace_back(sixCharacterKey(n), n);
        xml += "<key>" + sixCharacterKey(n) + "</key><integer>" + std::to_string(n) + "</integer>";
    }
    xml += "</dict></plist>";
    const std::string binary = binaryDictionaryInOrder(entries);
    for (const auto& [name, parsed] : {std::pair{"direct", store::parsePropertyListExactly(binary)},
                                       std::pair{"libplist", store::parsePropertyListThroughLibplist(binary)},
                                       std::pair{"xml", store::parsePropertyListExactly(xml)}}) {
        ASSERT_TRUE(parsed.value.has_value()) << name;
        const Dictionary* dictionary = parsed.value->asDictionary();
        ASSERT_NE(dictionary, nullptr) << name;
        ASSERT_EQ(dictionary->size(), std::size_t{kKeys}) << name;
        EXPECT_TRUE(parsed.uncarried.empty()) << name;
        int expected = 0;
        for (const auto& [key, value] : *dictionary) {
            ASSERT_EQ(key, sixCharacterKey(expected)) << name;
            ASSERT_EQ(value.asInteger(), expected) << name;
            ++expected;
        }
    }
}

// A binary file that holds a key twice keeps the first value and is named as not rewritable,
// wherever the two stand; XML keeps the last, as libplist's parser does.
TEST(PropertyListReaders, AKeyHeldTwice) {
    const std::string binary =
        binaryDictionaryInOrder({{"kbbbbb", 1}, {"kaaaaa", 2}, {"kccccc", 3}, {"kaaaaa", 4}, {"kbbbbb", 5}});
    for (const auto& parsed :
         {store::parsePropertyListExactly(binary), store::parsePropertyListThroughLibplist(binary)}) {
        ASSERT_TRUE(parsed.value.has_value());
        EXPECT_EQ(
            platform::describe(*parsed.value),
            platform::describe(Value(Dictionary{{"kaaaaa", Value(2)}, {"kbbbbb", Value(1)}, {"kccccc", Value(3)}})));
        EXPECT_NE(parsed.uncarried.find("twice"), std::string::npos) << parsed.uncarried;
    }
    const store::ParsedPropertyList xml = store::parsePropertyListExactly(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>b</key><integer>1</integer>"
        "<key>a</key><integer>2</integer><key>b</key><integer>3</integer></dict></plist>");
    ASSERT_TRUE(xml.value.has_value());
    EXPECT_EQ(platform::describe(*xml.value), platform::describe(Value(Dictionary{{"a", Value(2)}, {"b", Value(3)}})));
}

}  // namespace

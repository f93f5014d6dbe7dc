// The preferences file: property-list formats through libplist, the revalidated cache, locked
// atomic writes that keep what they do not change, files that must never be written, and other
// processes writing the same file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Store/PreferencesFile.h"
#include "support/TestFiles.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using platform::Array;
using platform::Data;
using platform::Date;
using platform::Dictionary;
using platform::Value;
using store::FileFormat;
using store::KeyChanges;
using store::PreferencesFile;
using store::WriteResult;

using testing_support::fixturePath;
// GoogleTest finds it by argument-dependent lookup, which the check does not see.
using testing_support::PrintTo;  // NOLINT(misc-unused-using-decls)
using testing_support::readBytes;
using testing_support::writeBytes;

Dictionary parseDictionary(std::string_view bytes, FileFormat* format = nullptr) {
    auto value = store::parsePropertyList(bytes, format);
    if (!value || !value->asDictionary()) {
        ADD_FAILURE() << "not a property-list dictionary";
        return {};
    }
    return *value->asDictionary();
}

// A binary property list of arrays only, written by hand: object i holds references to the
// objects listed for it; object 0 is the top.
std::string binaryOfArrays(const std::vector<std::vector<std::uint64_t>>& children) {
    auto put = [](std::string& out, std::uint64_t number, int width) {
        for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>(number >> shift));
    };
    auto widthFor = [](std::uint64_t number) { return number < 0x100 ? 1 : number < 0x10000 ? 2 : 4; };
    const int refWidth = widthFor(children.size());
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const auto& refs : children) {
        offsets.push_back(out.size());
        if (refs.size() < 15) {
            out.push_back(static_cast<char>(0xA0 | refs.size()));
        } else {
            out.push_back('\xAF');
            out.push_back('\x12');
            put(out, refs.size(), 4);
        }
        for (std::uint64_t ref : refs) put(out, ref, refWidth);
    }
    const std::uint64_t table = out.size();
    const int offsetWidth = widthFor(table);
    for (std::uint64_t offset : offsets) put(out, offset, offsetWidth);
    out.append(6, '\0');
    out.push_back(static_cast<char>(offsetWidth));
    out.push_back(static_cast<char>(refWidth));
    put(out, children.size(), 8);
    put(out, 0, 8);
    put(out, table, 8);
    return out;
}

// Arrays nested `containers` deep, each holding the next, in either format.
std::string nestedArrays(std::size_t containers, FileFormat format) {
    if (format == FileFormat::xml) {
        std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
        out.reserve(containers * 15 + 64);
        for (std::size_t i = 0; i < containers; ++i) out += "<array>";
        for (std::size_t i = 0; i < containers; ++i) out += "</array>";
        return out + "</plist>\n";
    }
    std::vector<std::vector<std::uint64_t>> children(containers);
    for (std::size_t i = 0; i + 1 < containers; ++i) children[i] = {i + 1};
    return binaryOfArrays(children);
}

// A dictionary holding a nested array, so that the store takes it as a settings file.
std::string nestedInADictionary(std::size_t containers, FileFormat format) {
    std::string inner = nestedArrays(containers, FileFormat::xml);
    inner = inner.substr(inner.find("<plist version=\"1.0\">") + 21);
    inner = inner.substr(0, inner.size() - 9);
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>deep</key>" +
                      inner + "</dict></plist>\n";
    if (format == FileFormat::xml) return xml;
    plist_t node = nullptr;
    plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &node);
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(node, &bytes, &length);
    std::string out(bytes, length);
    plist_to_bin_free(bytes);
    plist_free(node);
    return out;
}

// The file's content as libplist itself writes it in XML: a reader that shares nothing with
// the store's conversion, which tells an unsigned integer from a signed one.
std::string libplistXml(std::string_view bytes) {
    plist_t node = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &node);
    if (!node) return "(does not parse)";
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    std::string out(xml, length);
    plist_to_xml_free(xml);
    plist_free(node);
    return out;
}

// A fresh folder per test, removed afterwards.
class PreferencesFileTest : public ::testing::Test {
protected:
    fs::path plist() const { return store::suiteFilePath(folder_.path(), "group.test"); }
    // Places a copy of a fixture as the suite's file and gives its path.
    fs::path install(std::string_view fixture, fs::perms mode = fs::perms(0644)) {
        fs::create_directories(plist().parent_path());
        fs::copy_file(fixturePath(fixture), plist(), fs::copy_options::overwrite_existing);
        fs::permissions(plist(), mode);
        return plist();
    }
    std::set<std::string> folderEntries() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(plist().parent_path())) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    testing_support::ScratchFolder folder_{"vanekey-prefs"};
};

// ---------------------------------------------------------------------------------------------
// Files written by another property-list implementation

struct FixtureCase {
    const char* name;
    FileFormat format;
};

class FixtureFormatTest : public PreferencesFileTest, public ::testing::WithParamInterface<FixtureCase> {};

TEST_P(FixtureFormatTest, ReadsEveryKindOfValue) {
    PreferencesFile file(install(GetParam().name));
    auto content = file.read();
    ASSERT_TRUE(content.readable);
    const Dictionary& d = *content.values;

    EXPECT_EQ(platform::integerFor(d, "SwitchTimes"), 41);
    EXPECT_EQ(platform::booleanFor(d, "enableForceEnglishBrowserAddress"), true);

    const Array* locations = platform::arrayFor(d, "arrOfLocationInfoPro");
    ASSERT_NE(locations, nullptr);
    ASSERT_EQ(locations->size(), 3u);
    const Dictionary* safari = (*locations)[0].asDictionary();
    ASSERT_NE(safari, nullptr);
    EXPECT_EQ(platform::stringFor(*safari, "AXIdentifier"), "WEB_BROWSER_ADDRESS_AND_SEARCH_FIELD");
    EXPECT_EQ(platform::stringFor(*safari, "InputID"), "com.apple.keylayout.ABC");
    EXPECT_EQ(platform::stringFor(*safari, "AXHelp"), "");
    const Dictionary* textEdit = (*locations)[1].asDictionary();
    ASSERT_NE(textEdit, nullptr);
    EXPECT_EQ(platform::stringFor(*textEdit, "InputID"), "com.apple.inputmethod.SCIM.ITABC");
    const Dictionary* chat = (*locations)[2].asDictionary();
    ASSERT_NE(chat, nullptr);
    EXPECT_EQ(platform::stringFor(*chat, "Name"), "\u5fae\u4fe1");
    EXPECT_EQ(platform::stringFor(*chat, "AXHelp"), "\u8f93\u5165\u6d88\u606f");
    EXPECT_EQ(platform::stringFor(*chat, "AXTitle"), "Caf\u00e9");
    EXPECT_EQ(platform::find(*chat, "InputID"), nullptr);
    const Array* otherEdition = platform::arrayFor(d, "arrOfLocationInfoInAppPurchase");
    ASSERT_NE(otherEdition, nullptr);
    EXPECT_TRUE(otherEdition->empty());

    const Dictionary* perApp = platform::dictionaryFor(d, "vaneKey");
    ASSERT_NE(perApp, nullptr);
    const Dictionary* textEditFlags = platform::dictionaryFor(*perApp, "com.apple.TextEdit");
    ASSERT_NE(textEditFlags, nullptr);
    EXPECT_EQ(platform::booleanFor(*textEditFlags, "ForceEnglishSymbols"), true);
    EXPECT_EQ(platform::stringFor(*textEditFlags, "DefaultInput"), "com.apple.inputmethod.SCIM.ITABC");
    const Dictionary* notesFlags = platform::dictionaryFor(*perApp, "com.apple.Notes");
    ASSERT_NE(notesFlags, nullptr);
    EXPECT_EQ(platform::stringFor(*notesFlags, "ForceEnglishSymbols"), "YES");
    const Dictionary* codeFlags = platform::dictionaryFor(*perApp, "com.microsoft.VSCode");
    ASSERT_NE(codeFlags, nullptr);
    EXPECT_EQ(platform::booleanFor(*codeFlags, "ForceEnglishSymbols"), false);
    EXPECT_EQ(platform::stringFor(*perApp, "com.example.Broken"), "not a dictionary");

    // 2026-12-01T09:30:00Z
    const Value* launched = platform::find(d, "LastLaunch");
    ASSERT_NE(launched, nullptr);
    EXPECT_EQ(launched->asDate(), Date{817810200.0});
    const Value* blob = platform::find(d, "Blob");
    ASSERT_NE(blob, nullptr);
    ASSERT_NE(blob->asData(), nullptr);
    EXPECT_EQ(*blob->asData(), (Data{0x00, 0x01, 0x02}));
    const Value* ratio = platform::find(d, "Ratio");
    ASSERT_NE(ratio, nullptr);
    EXPECT_EQ(ratio->asReal(), 0.75);
    EXPECT_EQ(platform::stringFor(d, "NSWindow Frame Main"), "120 300 600 400 0 0 1440 875");
}

TEST_P(FixtureFormatTest, MergingOneKeyKeepsEveryOtherKeyTheFormatAndTheMode) {
    const Dictionary original = parseDictionary(readBytes(fixturePath(GetParam().name)));
    PreferencesFile file(install(GetParam().name, fs::perms(0644)));

    KeyChanges changes;
    changes.emplace("SwitchTimes", Value(42));
    ASSERT_EQ(file.merge(changes), WriteResult::written);

    FileFormat format{};
    Dictionary written = parseDictionary(readBytes(plist()), &format);
    Dictionary expected = original;
    expected.insert_or_assign("SwitchTimes", Value(42));
    EXPECT_EQ(Value(written), Value(expected));
    EXPECT_EQ(format, GetParam().format);
    EXPECT_EQ(fs::status(plist()).permissions(), fs::perms(0644));
}

TEST_P(FixtureFormatTest, ModifyAppendsARecordAndKeepsTheRest) {
    const Dictionary original = parseDictionary(readBytes(fixturePath(GetParam().name)));
    PreferencesFile file(install(GetParam().name));
    const Value record(Dictionary{{"BundleIdentifier", "com.apple.Notes"}, {"InputID", "com.apple.keylayout.ABC"}});

    platform::ModifyResult outcome = platform::ModifyResult::failed;
    file.modify(
        "arrOfLocationInfoPro",
        [&](const Value* current) -> std::optional<Value> {
            Array list = current && current->asArray() ? *current->asArray() : Array{};
            list.push_back(record);
            return Value(std::move(list));
        },
        &outcome);
    ASSERT_EQ(outcome, platform::ModifyResult::written);

    FileFormat format{};
    Dictionary written = parseDictionary(readBytes(plist()), &format);
    Array list = *platform::arrayFor(original, "arrOfLocationInfoPro");
    list.push_back(record);
    Dictionary expected = original;
    expected.insert_or_assign("arrOfLocationInfoPro", Value(list));
    EXPECT_EQ(Value(written), Value(expected));
    EXPECT_EQ(format, GetParam().format);
}

INSTANTIATE_TEST_SUITE_P(BothFormats, FixtureFormatTest,
                         ::testing::Values(FixtureCase{"suite-binary.plist", FileFormat::binary},
                                           FixtureCase{"suite-xml.plist", FileFormat::xml}),
                         [](const auto& info) { return info.param.format == FileFormat::binary ? "binary" : "xml"; });

TEST(PropertyList, BothFixtureFormatsReadToEqualContent) {
    FileFormat binaryFormat{};
    FileFormat xmlFormat{};
    Dictionary binary = parseDictionary(readBytes(fixturePath("suite-binary.plist")), &binaryFormat);
    Dictionary xml = parseDictionary(readBytes(fixturePath("suite-xml.plist")), &xmlFormat);
    EXPECT_EQ(binaryFormat, FileFormat::binary);
    EXPECT_EQ(xmlFormat, FileFormat::xml);
    EXPECT_FALSE(binary.empty());
    EXPECT_EQ(Value(binary), Value(xml));
}

// ---------------------------------------------------------------------------------------------
// Values through both formats

struct RoundTripCase {
    const char* name;
    Value value;
    bool binaryOnly = false;  // XML dates keep whole seconds only
};

class RoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTripTest, ReadsBackWhatWasWritten) {
    const Value document(Dictionary{{"key", GetParam().value}});
    for (FileFormat format : {FileFormat::binary, FileFormat::xml}) {
        if (format == FileFormat::xml && GetParam().binaryOnly) continue;
        SCOPED_TRACE(format == FileFormat::binary ? "binary" : "xml");
        std::string bytes = store::serializePropertyList(document, format);
        FileFormat read{};
        auto back = store::parsePropertyList(bytes, &read);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(read, format);
        EXPECT_EQ(*back, document) << platform::describe(*back);
    }
}

const RoundTripCase kRoundTripCases[] = {
    {"zero", Value(0)},
    {"minusOne", Value(std::int64_t{-1})},
    {"smallestInteger", Value(std::numeric_limits<std::int64_t>::min())},
    {"largestInteger", Value(std::numeric_limits<std::int64_t>::max())},
    {"real", Value(0.1)},
    {"hugeNegativeReal", Value(-2.5e300)},
    {"true", Value(true)},
    {"false", Value(false)},
    {"emptyString", Value("")},
    {"nonAscii", Value("\u5fae\u4fe1 Caf\u00e9 \U0001F600")},
    {"markupCharacters", Value("a&b<c>]]>\"' \t\r\n")},
    {"dataWithZeroBytes", Value(Data{0x00, 0x01, 0xFF, 0x00})},
    {"emptyData", Value(Data{})},
    {"date", Value(Date{817810200.0})},
    {"dateBefore2001", Value(Date{-86400.0})},
    {"dateWithFraction", Value(Date{817810200.25}), true},
    {"dateBefore2001WithFraction", Value(Date{-1.25}), true},
    {"emptyContainers", Value(Dictionary{{"array", Value(Array{})}, {"dictionary", Value(Dictionary{})}})},
    {"nested", Value(Array{Value(Dictionary{{"Name", "\u5fae\u4fe1"}, {"list", Value(Array{1, "two", 3.0})}}),
                           Value(Array{Value(Array{})})})},
    {"nonAsciiKey", Value(Dictionary{{"Caf\u00e9 \u5fae\u4fe1", true}})},
};

INSTANTIATE_TEST_SUITE_P(Values, RoundTripTest, ::testing::ValuesIn(kRoundTripCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct TextCase {
    const char* name;
    std::string written;
    std::string read;
};

class UncarriableTextTest : public ::testing::TestWithParam<TextCase> {};

// libplist garbles text that is not UTF-8 (and cuts it at a NUL); it is written with
// replacement characters instead, in values and keys alike.
TEST_P(UncarriableTextTest, IsWrittenWithReplacementCharacters) {
    const Value document(Dictionary{{"value", Value(GetParam().written)}, {GetParam().written, Value(true)}});
    const Value expected(Dictionary{{"value", Value(GetParam().read)}, {GetParam().read, Value(true)}});
    for (FileFormat format : {FileFormat::binary, FileFormat::xml}) {
        SCOPED_TRACE(format == FileFormat::binary ? "binary" : "xml");
        auto back = store::parsePropertyList(store::serializePropertyList(document, format));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, expected) << platform::describe(*back);
    }
}

const TextCase kTextCases[] = {
    {"strayByte",
     "a\xff"
     "b",
     "a\uFFFD"
     "b"},
    {"cutShortSequence", "ab\xe5\xbe", "ab\uFFFD\uFFFD"},
    {"overlongSlash", "\xc0\xaf", "\uFFFD\uFFFD"},
    {"surrogateHalf", "x\xed\xa0\x80", "x\uFFFD\uFFFD\uFFFD"},
    {"embeddedNul", std::string("a\0b", 3),
     "a\uFFFD"
     "b"},
    {"validTextIsKept", "\u5fae\u4fe1 \U0001F600", "\u5fae\u4fe1 \U0001F600"},
};

INSTANTIATE_TEST_SUITE_P(Text, UncarriableTextTest, ::testing::ValuesIn(kTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

std::string binaryWithKeyedArchiveUid() {
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "object", plist_new_uid(3));
    char* buffer = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root, &buffer, &length);
    std::string bytes(buffer, length);
    plist_to_bin_free(buffer);
    plist_free(root);
    return bytes;
}

TEST(PropertyList, RejectsBytesThatAreNotAValuePropertyList) {
    const std::string cases[] = {
        "",
        "not a property list",
        "bplist00",
        std::string(64, '\0'),
        "<plist version=\"1.0\"><dict><key>a</key><string>b</string>",
        readBytes(fixturePath("suite-corrupt.plist")),
        binaryWithKeyedArchiveUid(),
    };
    for (const std::string& bytes : cases) {
        EXPECT_FALSE(store::parsePropertyList(bytes).has_value()) << "bytes: " << bytes.substr(0, 40);
    }
}

// A writer that stops short must never leave something that reads as part of its content.
TEST(PropertyList, NoCutShortFixtureReadsAsPartialContent) {
    for (const char* fixture : {"suite-binary.plist", "suite-xml.plist"}) {
        const std::string whole = readBytes(fixturePath(fixture));
        const auto complete = store::parsePropertyList(whole);
        ASSERT_TRUE(complete.has_value());
        for (std::size_t length = 0; length < whole.size(); ++length) {
            auto cut = store::parsePropertyList(std::string_view(whole).substr(0, length));
            // XML that lacks only its closing tags after the last value is still the whole content.
            if (cut) {
                EXPECT_EQ(*cut, *complete) << fixture << " cut at " << length;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Reading

TEST_F(PreferencesFileTest, MissingFileReadsAsEmptyAndReadable) {
    PreferencesFile file(plist());
    auto content = file.read();
    EXPECT_TRUE(content.readable);
    ASSERT_NE(content.values, nullptr);
    EXPECT_TRUE(content.values->empty());
    EXPECT_FALSE(fs::exists(plist()));
}

TEST_F(PreferencesFileTest, UnchangedFileIsServedFromTheSameTree) {
    PreferencesFile file(install("suite-binary.plist"));
    auto first = file.read();
    auto second = file.read();
    EXPECT_EQ(first.values.get(), second.values.get());

    KeyChanges changes;
    changes.emplace("SwitchTimes", Value(50));
    ASSERT_EQ(file.merge(changes), WriteResult::written);
    auto afterOwnWrite = file.read();
    EXPECT_EQ(platform::integerFor(*afterOwnWrite.values, "SwitchTimes"), 50);
    EXPECT_EQ(file.read().values.get(), afterOwnWrite.values.get());
}

enum class ExternalChange {
    replacedByAnotherWriter,
    rewrittenInPlaceLonger,
    rewrittenInPlaceSameSize,
    removed,
    corrupted,
};

struct ExternalChangeCase {
    const char* name;
    ExternalChange change;
    bool readable;
    std::optional<std::int64_t> switchTimes;
};

class ExternalChangeTest : public PreferencesFileTest, public ::testing::WithParamInterface<ExternalChangeCase> {};

TEST_P(ExternalChangeTest, IsSeenAtTheNextRead) {
    // Written by libplist, so that a rewrite with another value of the same width keeps the size.
    fs::create_directories(plist().parent_path());
    writeBytes(plist(), store::serializePropertyList(
                            Value(parseDictionary(readBytes(fixturePath("suite-binary.plist")))), FileFormat::binary));
    PreferencesFile mine(plist());
    auto before = mine.read();
    ASSERT_EQ(platform::integerFor(*before.values, "SwitchTimes"), 41);

    Dictionary other = *before.values;
    switch (GetParam().change) {
        case ExternalChange::replacedByAnotherWriter: {
            PreferencesFile theirs(plist());
            KeyChanges changes;
            changes.emplace("SwitchTimes", Value(7));
            ASSERT_EQ(theirs.merge(changes), WriteResult::written);
            break;
        }
        case ExternalChange::rewrittenInPlaceLonger:
            other.insert_or_assign("SwitchTimes", Value(7));
            other.insert_or_assign("Extra", Value("more bytes"));
            writeBytes(plist(), store::serializePropertyList(Value(other), FileFormat::binary));
            break;
        case ExternalChange::rewrittenInPlaceSameSize: {
            // Same inode and size; only the modification time tells. Set it apart explicitly,
            // as two writes can share one tick of the file system's clock.
            auto stamp = fs::last_write_time(plist());
            other.insert_or_assign("SwitchTimes", Value(7));
            std::string bytes = store::serializePropertyList(Value(other), FileFormat::binary);
            ASSERT_EQ(bytes.size(), fs::file_size(plist()));
            writeBytes(plist(), bytes);
            fs::last_write_time(plist(), stamp + std::chrono::milliseconds(3));
            break;
        }
        case ExternalChange::removed:
            fs::remove(plist());
            break;
        case ExternalChange::corrupted:
            writeBytes(plist(), readBytes(fixturePath("suite-corrupt.plist")));
            break;
    }

    auto after = mine.read();
    EXPECT_EQ(after.readable, GetParam().readable);
    EXPECT_EQ(platform::integerFor(*after.values, "SwitchTimes"), GetParam().switchTimes);
    EXPECT_NE(after.values.get(), before.values.get());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ExternalChangeTest,
    ::testing::Values(ExternalChangeCase{"replacedByAnotherWriter", ExternalChange::replacedByAnotherWriter, true, 7},
                      ExternalChangeCase{"rewrittenInPlaceLonger", ExternalChange::rewrittenInPlaceLonger, true, 7},
                      ExternalChangeCase{"rewrittenInPlaceSameSize", ExternalChange::rewrittenInPlaceSameSize, true, 7},
                      ExternalChangeCase{"removed", ExternalChange::removed, true, std::nullopt},
                      ExternalChangeCase{"corrupted", ExternalChange::corrupted, false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Files that must never be written

struct UnreadableCase {
    const char* name;
    std::string bytes;
};

class UnreadableFileTest : public PreferencesFileTest, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableFileTest, ReadsAsEmptyAndIsLeftByteIdentical) {
    fs::create_directories(plist().parent_path());
    writeBytes(plist(), GetParam().bytes);
    const auto modified = fs::last_write_time(plist());
    PreferencesFile file(plist());

    auto content = file.read();
    EXPECT_FALSE(content.readable);
    EXPECT_TRUE(content.values->empty());

    KeyChanges changes;
    changes.emplace("SwitchTimes", Value(1));
    EXPECT_EQ(file.merge(changes), WriteResult::unreadable);
    bool called = false;
    platform::ModifyResult outcome = platform::ModifyResult::written;
    EXPECT_EQ(file.modify(
                  "SwitchTimes",
                  [&](const Value*) -> std::optional<Value> {
                      called = true;
                      return Value(2);
                  },
                  &outcome),
              WriteResult::unreadable);
    EXPECT_EQ(outcome, platform::ModifyResult::failed);
    EXPECT_FALSE(called);

    EXPECT_EQ(readBytes(plist()), GetParam().bytes);
    EXPECT_EQ(fs::last_write_time(plist()), modified);
    EXPECT_EQ(folderEntries(), (std::set<std::string>{"group.test.plist", "group.test.plist.lock"}));
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnreadableFileTest,
    ::testing::Values(UnreadableCase{"corruptFixture", readBytes(fixturePath("suite-corrupt.plist"))},
                      UnreadableCase{"empty", ""}, UnreadableCase{"text", "SwitchTimes = 41;\n"},
                      UnreadableCase{"topLevelArray",
                                     store::serializePropertyList(Value(Array{1, 2}), FileFormat::binary)},
                      UnreadableCase{"topLevelString", store::serializePropertyList(Value("x"), FileFormat::xml)},
                      // libplist's parser recurses per level: these overflowed its stack.
                      UnreadableCase{"binaryNested100000Deep", nestedArrays(100'000, FileFormat::binary)},
                      UnreadableCase{"xmlNested1000000Deep", nestedArrays(1'000'000, FileFormat::xml)},
                      UnreadableCase{"binaryContainerInsideItself", binaryOfArrays({{1}, {0}})},
                      // 64 levels, each referring twice to the next: 2^64 nodes once copied out.
                      UnreadableCase{"binarySharedContainersMultiplying",
                                     [] {
                                         std::vector<std::vector<std::uint64_t>> children(65);
                                         for (std::uint64_t i = 0; i < 64; ++i) children[i] = {i + 1, i + 1};
                                         return binaryOfArrays(children);
                                     }()}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Writing

TEST_F(PreferencesFileTest, NewFileIsBinaryWithMode0600InNewFolders) {
    const mode_t previous = ::umask(022);
    PreferencesFile file(plist());
    KeyChanges changes;
    changes.emplace("SwitchTimes", Value(1));
    WriteResult result = file.merge(changes);
    ::umask(previous);
    ASSERT_EQ(result, WriteResult::written);

    FileFormat format = FileFormat::xml;
    Dictionary written = parseDictionary(readBytes(plist()), &format);
    EXPECT_EQ(format, FileFormat::binary);
    EXPECT_EQ(Value(written), Value(Dictionary{{"SwitchTimes", 1}}));
    EXPECT_EQ(fs::status(plist()).permissions(), fs::perms(0600));
    EXPECT_EQ(folderEntries(), (std::set<std::string>{"group.test.plist", "group.test.plist.lock"}));
}

TEST_F(PreferencesFileTest, MergeWritesIntoTheFileAsItIsNowNotTheCachedCopy) {
    PreferencesFile mine(plist());
    PreferencesFile theirs(plist());
    KeyChanges first;
    first.emplace("a", Value(1));
    first.emplace("gone", Value(true));
    ASSERT_EQ(mine.merge(first), WriteResult::written);
    ASSERT_EQ(mine.read().values->size(), 2u);

    KeyChanges other;
    other.emplace("b", Value(2));
    ASSERT_EQ(theirs.merge(other), WriteResult::written);

    KeyChanges second;
    second.emplace("c", Value(3));
    second.emplace("gone", std::nullopt);
    ASSERT_EQ(mine.merge(second), WriteResult::written);

    EXPECT_EQ(Value(parseDictionary(readBytes(plist()))), Value(Dictionary{{"a", 1}, {"b", 2}, {"c", 3}}));
}

TEST_F(PreferencesFileTest, ChangesThatChangeNothingLeaveTheFileAlone) {
    PreferencesFile file(install("suite-xml.plist"));
    const std::string bytes = readBytes(plist());
    const auto inode = [&] {
        struct stat st {};
        ::stat(plist().c_str(), &st);
        return st.st_ino;
    };
    const auto before = inode();

    KeyChanges changes;
    changes.emplace("SwitchTimes", Value(41));
    changes.emplace("NoSuchKey", std::nullopt);
    EXPECT_EQ(file.merge(changes), WriteResult::written);
    EXPECT_EQ(file.merge(KeyChanges{}), WriteResult::written);

    EXPECT_EQ(inode(), before);
    EXPECT_EQ(readBytes(plist()), bytes);
}

TEST_F(PreferencesFileTest, FailsWhenTheFolderCannotBeMade) {
    // A plain file stands where the container's Library folder belongs.
    fs::create_directories(folder_.path() / "Library" / "Group Containers" / "group.test");
    writeBytes(folder_.path() / "Library" / "Group Containers" / "group.test" / "Library", "not a folder");
    PreferencesFile file(plist());

    KeyChanges changes;
    changes.emplace("a", Value(1));
    EXPECT_EQ(file.merge(changes), WriteResult::failed);
    platform::ModifyResult outcome = platform::ModifyResult::written;
    EXPECT_EQ(file.modify(
                  "a", [](const Value*) { return std::optional<Value>(Value(1)); }, &outcome),
              WriteResult::failed);
    EXPECT_EQ(outcome, platform::ModifyResult::failed);
}

struct ModifyCase {
    const char* name;
    std::optional<std::int64_t> stored;  // the key's value in the file beforehand
    std::optional<std::int64_t> given;   // what the change gives
    platform::ModifyResult outcome;
};

class ModifyTest : public PreferencesFileTest, public ::testing::WithParamInterface<ModifyCase> {};

TEST_P(ModifyTest, GivesTheCurrentValueAndWritesOnlyWhatTheChangeGives) {
    PreferencesFile mine(plist());
    ASSERT_TRUE(mine.read().values->empty());
    // Another process writes after this one last read: the change must still see its value.
    PreferencesFile theirs(plist());
    KeyChanges setup;
    setup.emplace("other", Value("kept"));
    if (GetParam().stored) setup.emplace("count", Value(*GetParam().stored));
    ASSERT_EQ(theirs.merge(setup), WriteResult::written);
    const std::string bytesBefore = readBytes(plist());

    std::optional<std::int64_t> seen;
    bool sawNothing = false;
    platform::ModifyResult outcome = platform::ModifyResult::failed;
    WriteResult result = mine.modify(
        "count",
        [&](const Value* current) -> std::optional<Value> {
            if (current)
                seen = current->asInteger();
            else
                sawNothing = true;
            if (!GetParam().given) return std::nullopt;
            return Value(*GetParam().given);
        },
        &outcome);

    EXPECT_EQ(result, WriteResult::written);
    EXPECT_EQ(outcome, GetParam().outcome);
    EXPECT_EQ(seen, GetParam().stored);
    EXPECT_EQ(sawNothing, !GetParam().stored);
    Dictionary now = parseDictionary(readBytes(plist()));
    EXPECT_EQ(platform::stringFor(now, "other"), "kept");
    EXPECT_EQ(platform::integerFor(now, "count"), GetParam().given ? GetParam().given : GetParam().stored);
    if (!GetParam().given) {
        EXPECT_EQ(readBytes(plist()), bytesBefore);
    }
    EXPECT_EQ(platform::integerFor(*mine.read().values, "count"), platform::integerFor(now, "count"));
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ModifyTest,
    ::testing::Values(ModifyCase{"absentKeyGetsAValue", std::nullopt, 1, platform::ModifyResult::written},
                      ModifyCase{"storedKeyGetsANewValue", 41, 42, platform::ModifyResult::written},
                      ModifyCase{"declinedChangeOnAbsentKey", std::nullopt, std::nullopt,
                                 platform::ModifyResult::unchanged},
                      ModifyCase{"declinedChangeOnStoredKey", 41, std::nullopt, platform::ModifyResult::unchanged}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PreferencesFileTest, AWriteFromInsideAChangeFailsInsteadOfWaitingForItsOwnLock) {
    PreferencesFile file(plist());
    WriteResult inner = WriteResult::written;
    platform::ModifyResult outcome = platform::ModifyResult::failed;
    file.modify(
        "a",
        [&](const Value*) -> std::optional<Value> {
            KeyChanges changes;
            changes.emplace("b", Value(2));
            inner = file.merge(changes);
            return Value(1);
        },
        &outcome);
    EXPECT_EQ(inner, WriteResult::failed);
    EXPECT_EQ(outcome, platform::ModifyResult::written);
    EXPECT_EQ(Value(parseDictionary(readBytes(plist()))), Value(Dictionary{{"a", 1}}));
}

// ---------------------------------------------------------------------------------------------
// Another real process writing the same file

// ---------------------------------------------------------------------------------------------
// Hostile files and what other processes do to the file

TEST_F(PreferencesFileTest, NestingReadsUpToTheLimitAndNotBeyondIt) {
    // 513 containers: the top and 512 below it, as deep as the conversion goes.
    for (FileFormat format : {FileFormat::binary, FileFormat::xml}) {
        const char* name = format == FileFormat::binary ? "binary" : "xml";
        EXPECT_TRUE(store::parsePropertyList(nestedArrays(513, format)).has_value()) << name;
        EXPECT_FALSE(store::parsePropertyList(nestedArrays(514, format)).has_value()) << name;
        fs::create_directories(plist().parent_path());
        writeBytes(plist(), nestedInADictionary(400, format));
        PreferencesFile file(plist());
        EXPECT_TRUE(file.read().readable) << name;
        EXPECT_EQ(file.merge({{"SwitchTimes", Value(1)}}), WriteResult::written) << name;
        EXPECT_EQ(store::parsePropertyList(readBytes(plist()))->asDictionary()->size(), 2u) << name;
    }
}

TEST_F(PreferencesFileTest, AFifoAtThePathReadsAsUnreadableAtOnceAndStaysAFifo) {
    fs::create_directories(plist().parent_path());
    ASSERT_EQ(::mkfifo(plist().c_str(), 0600), 0);
    PreferencesFile file(plist());
    // No writer ever opens the FIFO: a blocking open or read would wait for ever.
    auto content = file.read();
    EXPECT_FALSE(content.readable);
    EXPECT_TRUE(content.values->empty());
    EXPECT_EQ(file.merge({{"SwitchTimes", Value(1)}}), WriteResult::unreadable);
    EXPECT_TRUE(fs::is_fifo(plist()));
}

struct UnsignedCase {
    const char* name;
    FileFormat format;
};

class UnsignedIntegerTest : public PreferencesFileTest, public ::testing::WithParamInterface<UnsignedCase> {};

// Integers of 2^63 and above, top-level, in a list and in a record, survive a merge of another
// key and a capture-like append to the list; a signed -1 stays signed.
TEST_P(UnsignedIntegerTest, AreKeptExactlyThroughRewrites) {
    const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>Big</key><integer>18446744073709551615</integer>
<key>Half</key><integer>9223372036854775808</integer>
<key>Minus</key><integer>-1</integer>
<key>list</key><array><integer>18446744073709551614</integer><dict><key>n</key><integer>9223372036854775809</integer></dict></array>
</dict></plist>
)";
    std::string bytes = xml;
    if (GetParam().format == FileFormat::binary) {
        plist_t node = nullptr;
        plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &node);
        char* binary = nullptr;
        std::uint32_t length = 0;
        plist_to_bin(node, &binary, &length);
        bytes.assign(binary, length);
        plist_to_bin_free(binary);
        plist_free(node);
    }
    fs::create_directories(plist().parent_path());
    writeBytes(plist(), bytes);
    const std::string before = libplistXml(bytes);
    for (const char* text :
         {"<integer>18446744073709551615</integer>", "<integer>9223372036854775808</integer>", "<integer>-1</integer>",
          "<integer>18446744073709551614</integer>", "<integer>9223372036854775809</integer>"}) {
        ASSERT_NE(before.find(text), std::string::npos) << text;
    }

    PreferencesFile file(plist());
    ASSERT_EQ(file.merge({{"SwitchTimes", Value(1)}}), WriteResult::written);
    platform::ModifyResult outcome = platform::ModifyResult::failed;
    ASSERT_EQ(file.modify(
                  "list",
                  [](const Value* current) -> std::optional<Value> {
                      Array list = *current->asArray();
                      list.emplace_back("appended");
                      return Value(std::move(list));
                  },
                  &outcome),
              WriteResult::written);
    // A second process's view: its rewrite goes through a parse of its own.
    PreferencesFile other(plist());
    ASSERT_EQ(other.merge({{"Other", Value(2)}}), WriteResult::written);

    const std::string after = libplistXml(readBytes(plist()));
    for (const char* text :
         {"<key>Big</key>\n\t<integer>18446744073709551615</integer>",
          "<key>Half</key>\n\t<integer>9223372036854775808</integer>", "<key>Minus</key>\n\t<integer>-1</integer>",
          "<integer>18446744073709551614</integer>", "<key>n</key>\n\t\t\t<integer>9223372036854775809</integer>",
          "<string>appended</string>"}) {
        EXPECT_NE(after.find(text), std::string::npos) << text << " in\n" << after;
    }
}

INSTANTIATE_TEST_SUITE_P(BothFormats, UnsignedIntegerTest,
                         ::testing::Values(UnsignedCase{"binary", FileFormat::binary},
                                           UnsignedCase{"xml", FileFormat::xml}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PreferencesFileTest, ValuesARewriteWouldAlterLeaveTheFileAloneAndAreNamed) {
    struct Case {
        const char* name;
        std::string xml;
        const char* named;  // what the problem names
    };
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
    const Case cases[] = {
        {"integer beyond 64 bits", head + "<key>Big</key><integer>18446744073709551616</integer></dict></plist>",
         "18446744073709551616"},
        {"negative integer beyond 64 bits",
         head + "<key>Low</key><integer>-9223372036854775809</integer></dict></plist>", "-9223372036854775809"},
        {"date beyond 32-bit seconds",
         head + "<key>When</key><dict><key>Expires</key><date>2200-01-01T00:00:00Z</date></dict></dict></plist>",
         "under When / Expires"},
    };
    for (const Case& c : cases) {
        fs::create_directories(plist().parent_path());
        writeBytes(plist(), c.xml);
        PreferencesFile file(plist());
        EXPECT_TRUE(file.read().readable) << c.name;
        EXPECT_EQ(file.merge({{"SwitchTimes", Value(1)}}), WriteResult::unrepresentable) << c.name;
        EXPECT_NE(file.problem().find(c.named), std::string::npos) << c.name << ": " << file.problem();
        EXPECT_EQ(readBytes(plist()), c.xml) << c.name;
    }
}

// A binary file of one dictionary whose values are the objects given, as raw bytes (a marker and
// its content), under one-byte ASCII keys "a", "b", ...
std::string binaryDictionaryOf(const std::vector<std::string>& objects) {
    const std::size_t count = objects.size();
    std::string out = "bplist00";
    std::vector<std::size_t> offsets{out.size()};
    out.push_back(static_cast<char>(0xD0 | count));
    for (std::size_t i = 0; i < 2 * count; ++i) out.push_back(static_cast<char>(1 + i));
    for (std::size_t i = 0; i < count; ++i) {
        offsets.push_back(out.size());
        out.push_back('\x51');
        out.push_back(static_cast<char>('a' + i));
    }
    for (const std::string& object : objects) {
        offsets.push_back(out.size());
        out += object;
    }
    const std::size_t table = out.size();
    for (std::size_t offset : offsets) out.push_back(static_cast<char>(offset));
    out.append(6, '\0');
    out.push_back(1);  // offset size
    out.push_back(1);  // reference size
    for (std::uint64_t field : {std::uint64_t{1 + 2 * count}, std::uint64_t{0}, std::uint64_t{table}}) {
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((field >> shift) & 0xFF));
    }
    return out;
}

// What no reading carries as the platform has it is never written back, whichever reader read
// the file: a date sends a binary file to libplist's tree, which would keep the low eight bytes
// of a sixteen-byte integer and hand out bytes marked ASCII as they are.
TEST_F(PreferencesFileTest, ABinaryFileNoReadingCarriesIsLeftAloneWhicheverReaderReadsIt) {
    const std::string twoToThe64Plus7 =
        std::string("\x14") + std::string(7, '\0') + '\x01' + std::string(7, '\0') + '\x07';
    const std::string latin1 = "\x52\xC3\xA9";  // the platform reads these two bytes as Latin-1
    const std::string date = std::string("\x33") + std::string(8, '\0');
    struct Case {
        const char* name;
        std::string object;
        const char* named;
    };
    const Case cases[] = {{"2^64 + 7", twoToThe64Plus7, "an integer beyond 64 bits"},
                          {"bytes above 127 marked ASCII", latin1, "marked ASCII"}};
    for (const Case& c : cases) {
        for (bool withDate : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (withDate ? ", with a date" : ""));
            std::vector<std::string> objects{c.object};
            if (withDate) objects.push_back(date);
            const std::string bytes = binaryDictionaryOf(objects);
            for (const auto& parsed :
                 {store::parsePropertyListExactly(bytes), store::parsePropertyListThroughLibplist(bytes)}) {
                ASSERT_TRUE(parsed.value.has_value());
                EXPECT_NE(parsed.uncarried.find(c.named), std::string::npos) << parsed.uncarried;
            }
            fs::create_directories(plist().parent_path());
            writeBytes(plist(), bytes);
            PreferencesFile file(plist());
            EXPECT_TRUE(file.read().readable);
            EXPECT_EQ(file.merge({{"SwitchTimes", Value(1)}}), WriteResult::unrepresentable);
            EXPECT_NE(file.problem().find(c.named), std::string::npos) << file.problem();
            EXPECT_EQ(readBytes(plist()), bytes);
        }
    }
}

TEST_F(PreferencesFileTest, AnInPlaceRewriteKeepingSizeAndModificationTimeIsSeenAndKept) {
    fs::create_directories(plist().parent_path());
    const std::string ours = store::serializePropertyList(Value(Dictionary{{"SwitchTimes", 41}}), FileFormat::binary);
    const std::string theirs = store::serializePropertyList(Value(Dictionary{{"SwitchTimes", 42}}), FileFormat::binary);
    ASSERT_EQ(ours.size(), theirs.size());
    writeBytes(plist(), ours);
    PreferencesFile mine(plist());
    ASSERT_EQ(platform::integerFor(*mine.read().values, "SwitchTimes"), 41);

    // Another writer rewrites the same inode with the same size and sets the time back.
    struct stat st {};
    ASSERT_EQ(::stat(plist().c_str(), &st), 0);
    {
        std::fstream out(plist(), std::ios::binary | std::ios::in | std::ios::out);
        out.write(theirs.data(), static_cast<std::streamsize>(theirs.size()));
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, plist().c_str(), times, 0), 0);

    EXPECT_EQ(platform::integerFor(*mine.read().values, "SwitchTimes"), 42);
    ASSERT_EQ(mine.merge({{"Other", Value(1)}}), WriteResult::written);
    EXPECT_EQ(platform::integerFor(parseDictionary(readBytes(plist())), "SwitchTimes"), 42);
}

TEST_F(PreferencesFileTest, AWriteWithABasisLosesToALaterWriteOfTheSameKey) {
    PreferencesFile mine(plist());
    ASSERT_EQ(mine.merge({{"SwitchTimes", Value(41)}, {"Other", Value(1)}}), WriteResult::written);
    // This process made its changes while the file held 41 and 1; another then wrote SwitchTimes.
    const KeyChanges basis{{"SwitchTimes", Value(41)}, {"Other", Value(1)}, {"Fresh", std::nullopt}};
    PreferencesFile theirs(plist());
    ASSERT_EQ(theirs.merge({{"SwitchTimes", Value(0)}}), WriteResult::written);

    std::vector<std::string> superseded;
    ASSERT_EQ(mine.merge({{"SwitchTimes", Value(42)}, {"Other", Value(2)}, {"Fresh", Value(3)}}, &basis, &superseded),
              WriteResult::written);
    EXPECT_EQ(superseded, std::vector<std::string>{"SwitchTimes"});
    EXPECT_EQ(Value(parseDictionary(readBytes(plist()))),
              Value(Dictionary{{"SwitchTimes", 0}, {"Other", 2}, {"Fresh", 3}}));
}

// Holds the file's lock as another process would (a lock on its own open of the lock file).
class HeldLock {
public:
    explicit HeldLock(const fs::path& file) {
        fs::path lock = file;
        lock += ".lock";
        fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) ADD_FAILURE() << "cannot hold the lock";
    }
    ~HeldLock() { release(); }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

TEST_F(PreferencesFileTest, ALockHeldElsewhereMakesAWriteGiveUpAndAReadNotWait) {
    PreferencesFile mine(plist());
    ASSERT_EQ(mine.merge({{"SwitchTimes", Value(41)}}), WriteResult::written);
    const std::string bytes = readBytes(plist());
    HeldLock held(plist());

    EXPECT_EQ(mine.merge({{"SwitchTimes", Value(42)}}), WriteResult::busy);
    EXPECT_NE(mine.problem().find("held its lock"), std::string::npos) << mine.problem();
    platform::ModifyResult outcome = platform::ModifyResult::written;
    EXPECT_EQ(mine.modify(
                  "SwitchTimes", [](const Value*) { return std::optional<Value>(Value(43)); }, &outcome),
              WriteResult::busy);
    EXPECT_EQ(outcome, platform::ModifyResult::failed);
    EXPECT_EQ(readBytes(plist()), bytes);
    PreferencesFile reader(plist());
    EXPECT_EQ(platform::integerFor(*reader.read().values, "SwitchTimes"), 41);

    held.release();
    EXPECT_EQ(mine.merge({{"SwitchTimes", Value(42)}}), WriteResult::written);
}

TEST_F(PreferencesFileTest, NewFoldersAre0700WhateverTheUmaskAndExistingOnesAreLeftAlone) {
    const fs::path container = folder_.path() / "Library" / "Group Containers";
    fs::create_directories(container);
    fs::permissions(container, fs::perms(0755));
    const mode_t previous = ::umask(0);
    PreferencesFile file(plist());
    WriteResult result = file.merge({{"SwitchTimes", Value(1)}});
    ::umask(previous);
    ASSERT_EQ(result, WriteResult::written);
    EXPECT_EQ(fs::status(container).permissions(), fs::perms(0755));
    for (fs::path made = plist().parent_path(); made != container; made = made.parent_path()) {
        EXPECT_EQ(fs::status(made).permissions(), fs::perms(0700)) << made;
    }
    EXPECT_EQ(fs::status(plist()).permissions(), fs::perms(0600));
}

TEST_F(PreferencesFileTest, ALinkAtTheLockIsNotFollowed) {
    fs::create_directories(plist().parent_path());
    fs::path lock = plist();
    lock += ".lock";
    const fs::path target = folder_.path() / "elsewhere";
    fs::create_symlink(target, lock);
    PreferencesFile file(plist());

    EXPECT_EQ(file.merge({{"SwitchTimes", Value(1)}}), WriteResult::failed);
    EXPECT_NE(file.problem().find("symbolic link"), std::string::npos) << file.problem();
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(plist()));
}

const fs::path kWriter = fs::path(VANEKEY_TEST_PROGRAM_DIR) / "prefs_writer";

pid_t startWriter(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{kWriter.string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(all.size() + 1);
    for (auto& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// The writer's exit status; killed (and -1) when it runs past the limit.
int waitForWriter(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0 || std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

constexpr int kOperationsPerSide = 150;

// A write that found the other side's lock held past the wait is tried again (a steady stream
// of writes from both sides can win the lock from a waiter now and then).
template <class Write>
WriteResult retriedWhileBusy(Write write) {
    WriteResult result = WriteResult::busy;
    for (int attempt = 0; attempt < 50 && result == WriteResult::busy; ++attempt) result = write();
    return result;
}

TEST_F(PreferencesFileTest, KeysWrittenByTwoProcessesAtOnceAllArrive) {
    pid_t writer = startWriter(
        {"--file", plist().string(), "keys", "--prefix", "theirs-", "--count", std::to_string(kOperationsPerSide)});
    ASSERT_GT(writer, 0);
    PreferencesFile mine(plist());
    for (int i = 0; i < kOperationsPerSide; ++i) {
        KeyChanges changes;
        changes.emplace("mine-" + std::to_string(i), Value(i));
        ASSERT_EQ(retriedWhileBusy([&] { return mine.merge(changes); }), WriteResult::written) << i;
    }
    ASSERT_EQ(waitForWriter(writer, std::chrono::seconds(60)), 0);

    Dictionary content = parseDictionary(readBytes(plist()));
    EXPECT_EQ(content.size(), 2u * kOperationsPerSide);
    for (int i = 0; i < kOperationsPerSide; ++i) {
        EXPECT_EQ(platform::integerFor(content, "mine-" + std::to_string(i)), i);
        EXPECT_EQ(platform::integerFor(content, "theirs-" + std::to_string(i)), i);
    }
}

TEST_F(PreferencesFileTest, RecordsAppendedByTwoProcessesAtOnceAllArriveInOrder) {
    pid_t writer = startWriter({"--file", plist().string(), "append", "--key", "list", "--prefix", "theirs-", "--count",
                                std::to_string(kOperationsPerSide)});
    ASSERT_GT(writer, 0);
    PreferencesFile mine(plist());
    for (int i = 0; i < kOperationsPerSide; ++i) {
        platform::ModifyResult outcome = platform::ModifyResult::failed;
        retriedWhileBusy([&] {
            return mine.modify(
                "list",
                [&](const Value* current) -> std::optional<Value> {
                    Array list = current && current->asArray() ? *current->asArray() : Array{};
                    list.emplace_back("mine-" + std::to_string(i));
                    return Value(std::move(list));
                },
                &outcome);
        });
        ASSERT_EQ(outcome, platform::ModifyResult::written) << i;
    }
    ASSERT_EQ(waitForWriter(writer, std::chrono::seconds(60)), 0);

    const Dictionary content = parseDictionary(readBytes(plist()));
    const Array* list = platform::arrayFor(content, "list");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->size(), 2u * kOperationsPerSide);
    // Each side's records, in the order that side appended them.
    std::vector<std::string> mineSeen;
    std::vector<std::string> theirsSeen;
    for (const Value& record : *list) {
        std::string text(record.asString().value_or("?"));
        (text.starts_with("mine-") ? mineSeen : theirsSeen).push_back(text);
    }
    std::vector<std::string> mineExpected;
    std::vector<std::string> theirsExpected;
    for (int i = 0; i < kOperationsPerSide; ++i) {
        mineExpected.push_back("mine-" + std::to_string(i));
        theirsExpected.push_back("theirs-" + std::to_string(i));
    }
    EXPECT_EQ(mineSeen, mineExpected);
    EXPECT_EQ(theirsSeen, theirsExpected);
}

// The writer program's content for a generation (tests/programs/prefs_writer.cpp).
Value churnPayload(std::int64_t generation, int records) {
    Array payload;
    for (int i = 0; i < records; ++i) {
        payload.emplace_back(Dictionary{{"generation", generation},
                                        {"index", i},
                                        {"text", std::string(48, static_cast<char>('a' + generation % 26))}});
    }
    return Value(std::move(payload));
}

TEST_F(PreferencesFileTest, AWriterKilledMidWriteLeavesAWholeOldOrNewFile) {
    constexpr int kRecords = 1000;
    constexpr int kKills = 25;
    PreferencesFile mine(plist());
    KeyChanges initial;
    initial.emplace("generation", Value(0));
    initial.emplace("payload", churnPayload(0, kRecords));
    ASSERT_EQ(mine.merge(initial), WriteResult::written);

    std::mt19937 random(20251218);
    std::int64_t generation = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        pid_t writer = startWriter({"--file", plist().string(), "churn", "--from", std::to_string(generation + 1),
                                    "--records", std::to_string(kRecords)});
        ASSERT_GT(writer, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(5'000 + random() % 250'000));
        ::kill(writer, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own";

        SCOPED_TRACE("kill " + std::to_string(kill));
        auto content = store::parsePropertyList(readBytes(plist()));
        ASSERT_TRUE(content.has_value()) << "the file does not parse";
        ASSERT_NE(content->asDictionary(), nullptr);
        auto now = platform::integerFor(*content->asDictionary(), "generation");
        ASSERT_TRUE(now.has_value());
        ASSERT_GE(*now, generation);
        ASSERT_EQ(*content, Value(Dictionary{{"generation", *now}, {"payload", churnPayload(*now, kRecords)}}));
        generation = *now;
    }
    // Otherwise no kill could have met a write.
    EXPECT_GT(generation, 0);

    // The next writer clears what killed writers left behind.
    KeyChanges last;
    last.emplace("done", Value(true));
    ASSERT_EQ(mine.merge(last), WriteResult::written);
    EXPECT_EQ(folderEntries(), (std::set<std::string>{"group.test.plist", "group.test.plist.lock"}));
}

}  // namespace

// The preferences file: property-list formats through libplist, the revalidated cache, locked
// atomic writes that keep what they do not change, files that must never be written, and other
// processes writing the same file.
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <signal.h>
#include <spawn.h>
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

#include "Sim/PreferencesFile.h"
#include "support/TestFiles.h"

// POSIX leaves the declaration of this variable to the program. startWriter passes it to
// posix_spawn, so the writer process runs with the same environment as the test.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using platform::Array;
using platform::Data;
using platform::Date;
using platform::Dictionary;
using platform::Value;
using sim::FileFormat;
using sim::KeyChanges;
using sim::PreferencesFile;
using sim::WriteResult;

using testing_support::fixturePath;
// GoogleTest finds it by argument-dependent lookup, which the check does not see.
using testing_support::PrintTo;  // NOLINT(misc-unused-using-decls)
using testing_support::readBytes;
using testing_support::writeBytes;

// Bytes that do not parse, or that parse to something other than a dictionary, add a non-fatal
// failure and give an empty dictionary, so the calling test runs on and its later comparisons
// report too. The result is a copy, because the parsed tree ends with this call. A caller that
// passes format also learns which of the two formats the bytes were in.
Dictionary parseDictionary(std::string_view bytes, FileFormat* format = nullptr) {
    auto value = sim::parsePropertyList(bytes, format);
    if (!value || !value->asDictionary()) {
        ADD_FAILURE() << "not a property-list dictionary";
        return {};
    }
    return *value->asDictionary();
}

// A fresh folder per test, removed afterwards.
class PreferencesFileTest : public ::testing::Test {
protected:
    // Worked out from the folder on each call and creates nothing: the tests that write the file
    // directly make its parent folders first. The file's name is group.test.plist, as the folder
    // listings below show.
    fs::path plist() const { return sim::suiteFilePath(folder_.path(), "group.test"); }
    // Places a copy of a fixture as the suite's file and gives its path.
    fs::path install(std::string_view fixture, fs::perms mode = fs::perms(0644)) {
        // The mode is set after the copy because copy_file brings the fixture's own permissions
        // along, and those depend on how the source tree was checked out.
        fs::create_directories(plist().parent_path());
        fs::copy_file(fixturePath(fixture), plist(), fs::copy_options::overwrite_existing);
        fs::permissions(plist(), mode);
        return plist();
    }
    // Lists names only, so that a test can compare the whole folder with an exact set and notice a
    // temporary file left behind. The folder must exist, as directory_iterator throws otherwise.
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

// Joins the scratch folder with a parameter, so each test below runs once on the binary fixture
// and once on the XML one.
class FixtureFormatTest : public PreferencesFileTest, public ::testing::WithParamInterface<FixtureCase> {};

// Both fixtures are held to the same literal expectations, so a kind of value that one format
// reads differently fails for that format alone. Each pointer is asserted before it is followed,
// because a plain EXPECT would go on to dereference null.
TEST_P(FixtureFormatTest, ReadsEveryKindOfValue) {
    PreferencesFile file(install(GetParam().name));
    auto content = file.read();
    ASSERT_TRUE(content.readable);
    // d refers into the tree that content.values holds, so content has to stay in scope for the
    // rest of the test.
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
    // The key is present with an empty string here, which is a different case from the missing key
    // checked further down.
    EXPECT_EQ(platform::stringFor(*safari, "AXHelp"), "");
    const Dictionary* textEdit = (*locations)[1].asDictionary();
    ASSERT_NE(textEdit, nullptr);
    EXPECT_EQ(platform::stringFor(*textEdit, "InputID"), "com.apple.inputmethod.SCIM.ITABC");
    const Dictionary* chat = (*locations)[2].asDictionary();
    ASSERT_NE(chat, nullptr);
    EXPECT_EQ(platform::stringFor(*chat, "Name"), "\u5fae\u4fe1");
    EXPECT_EQ(platform::stringFor(*chat, "AXHelp"), "\u8f93\u5165\u6d88\u606f");
    EXPECT_EQ(platform::stringFor(*chat, "AXTitle"), "Caf\u00e9");
    // This record has no InputID at all, and find reports the missing key with a null pointer.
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
    // Text that merely looks like a boolean stays text. The entry checked before it holds a real
    // boolean under the same key, so a conversion in either direction would show.
    EXPECT_EQ(platform::stringFor(*notesFlags, "ForceEnglishSymbols"), "YES");
    const Dictionary* codeFlags = platform::dictionaryFor(*perApp, "com.microsoft.VSCode");
    ASSERT_NE(codeFlags, nullptr);
    EXPECT_EQ(platform::booleanFor(*codeFlags, "ForceEnglishSymbols"), false);
    // A string stands where the neighbouring entries hold dictionaries. Reading keeps it as it is;
    // it neither drops the entry nor rejects the file.
    EXPECT_EQ(platform::stringFor(*perApp, "com.example.Broken"), "not a dictionary");

    // 2026-12-01T09:30:00Z
    const Value* launched = platform::find(d, "LastLaunch");
    ASSERT_NE(launched, nullptr);
    // Dates count seconds from the start of 2001 in UTC. The day is 9465 days later, 817776000
    // seconds, and 09:30 adds 34200, which gives 817810200.
    EXPECT_EQ(launched->asDate(), Date{817810200.0});
    const Value* blob = platform::find(d, "Blob");
    ASSERT_NE(blob, nullptr);
    ASSERT_NE(blob->asData(), nullptr);
    // The first byte is zero, so data handled as a C string would come back empty.
    EXPECT_EQ(*blob->asData(), (Data{0x00, 0x01, 0x02}));
    const Value* ratio = platform::find(d, "Ratio");
    ASSERT_NE(ratio, nullptr);
    // Three quarters is exact in binary floating point, so plain equality is enough in both
    // formats.
    EXPECT_EQ(ratio->asReal(), 0.75);
    EXPECT_EQ(platform::stringFor(d, "NSWindow Frame Main"), "120 300 600 400 0 0 1440 875");
}

TEST_P(FixtureFormatTest, MergingOneKeyKeepsEveryOtherKeyTheFormatAndTheMode) {
    // Taken from the fixture and not from the installed copy, so the expectation does not depend
    // on the file that the store rewrites.
    const Dictionary original = parseDictionary(readBytes(fixturePath(GetParam().name)));
    PreferencesFile file(install(GetParam().name, fs::perms(0644)));

    KeyChanges changes;
    changes.emplace("SwitchTimes", Value(42));
    ASSERT_EQ(file.merge(changes), WriteResult::written);

    FileFormat format{};
    Dictionary written = parseDictionary(readBytes(plist()), &format);
    Dictionary expected = original;
    expected.insert_or_assign("SwitchTimes", Value(42));
    // The expectation is the full original with one key replaced, so a key that was lost, added or
    // altered on the way fails the comparison, whichever one it is.
    EXPECT_EQ(Value(written), Value(expected));
    // An existing file keeps its format, even though a newly created one is binary.
    EXPECT_EQ(format, GetParam().format);
    // A replacement file gets its own mode when it is created, and new files here are 0600, so
    // 0644 survives only if the old file's mode is carried over.
    EXPECT_EQ(fs::status(plist()).permissions(), fs::perms(0644));
}

// Goes through modify, where the new value is computed from the current one inside the call, in
// contrast to merge, which is handed finished values.
TEST_P(FixtureFormatTest, ModifyAppendsARecordAndKeepsTheRest) {
    const Dictionary original = parseDictionary(readBytes(fixturePath(GetParam().name)));
    PreferencesFile file(install(GetParam().name));
    const Value record(Dictionary{{"BundleIdentifier", "com.apple.Notes"}, {"InputID", "com.apple.keylayout.ABC"}});

    // Starts at the failing value, so a modify that forgot to set the outcome could not pass.
    platform::ModifyResult outcome = platform::ModifyResult::failed;
    file.modify(
        "arrOfLocationInfoPro",
        [&](const Value* current) -> std::optional<Value> {
            // The current value is const and may be null or of another kind. The list is copied
            // when it is an array and starts empty otherwise, then the record goes at the end.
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

// The tests are named by format because GoogleTest allows only letters, digits and underscores in
// these names, and the fixture names contain dots and dashes.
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
    // Two empty dictionaries would be equal as well, so the equality below means something only
    // once there is content.
    EXPECT_FALSE(binary.empty());
    EXPECT_EQ(Value(binary), Value(xml));
}

// ---------------------------------------------------------------------------------------------
// Values through both formats

struct RoundTripCase {
    // Becomes the test's name, so it must be unique in the table and made of letters and digits.
    const char* name;
    Value value;
    bool binaryOnly = false;  // XML dates keep whole seconds only
};

class RoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

// Each value is placed under a key, serialized and parsed back, once per format. Writer and reader
// belong to the same conversion, so an error that cancels itself out would pass here; the fixtures
// and libplistXml provide the outside view.
TEST_P(RoundTripTest, ReadsBackWhatWasWritten) {
    const Value document(Dictionary{{"key", GetParam().value}});
    for (FileFormat format : {FileFormat::binary, FileFormat::xml}) {
        if (format == FileFormat::xml && GetParam().binaryOnly) continue;
        SCOPED_TRACE(format == FileFormat::binary ? "binary" : "xml");
        std::string bytes = sim::serializePropertyList(document, format);
        FileFormat read{};
        auto back = sim::parsePropertyList(bytes, &read);
        ASSERT_TRUE(back.has_value());
        // The parser works out the format from the bytes alone, so this also shows that the writer
        // produced the format it was asked for.
        EXPECT_EQ(read, format);
        EXPECT_EQ(*back, document) << platform::describe(*back);
    }
}

// Chosen for the places where a conversion can lose something: both ends of the 64-bit range, a
// real with no exact binary form, markup characters together with a carriage return that XML would
// turn into a line feed if left bare, data with zero bytes inside and at the end, empty values
// that could be mistaken for missing ones, and dates on both sides of 2001. The date -86400 is one
// day before it. Fractions of a second run in binary only.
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

// Holds a text as handed to the serializer and the text expected back; the two are equal where the
// input is already valid.
struct TextCase {
    const char* name;
    std::string written;
    std::string read;
};

class UncarriableTextTest : public ::testing::TestWithParam<TextCase> {};

// libplist garbles text that is not UTF-8 (and cuts it at a NUL); it is written with
// replacement characters instead, in values and keys alike.
TEST_P(UncarriableTextTest, IsWrittenWithReplacementCharacters) {
    // The same text serves as a value and as a key, so both paths through the serializer are
    // covered by one document.
    const Value document(Dictionary{{"value", Value(GetParam().written)}, {GetParam().written, Value(true)}});
    const Value expected(Dictionary{{"value", Value(GetParam().read)}, {GetParam().read, Value(true)}});
    for (FileFormat format : {FileFormat::binary, FileFormat::xml}) {
        SCOPED_TRACE(format == FileFormat::binary ? "binary" : "xml");
        auto back = sim::parsePropertyList(sim::serializePropertyList(document, format));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, expected) << platform::describe(*back);
    }
}

// Each byte that cannot be decoded becomes one replacement character: the two bytes left of a
// three-byte sequence give two, the overlong slash gives two, and the encoded surrogate half gives
// three. A NUL gives one, and its literal needs the explicit length 3 because a string built from
// a pointer would stop at it. The stray byte's literal is split so that the following b is not
// taken as another hex digit.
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

// Builds a well-formed binary property list whose one value is a UID. libplist reads it without
// trouble, so the rejection in the next test comes from the kind of value and not from broken
// bytes.
std::string binaryWithKeyedArchiveUid() {
    plist_t root = plist_new_dict();
    // The dictionary takes over the new node, so freeing root below releases both.
    plist_dict_set_item(root, "object", plist_new_uid(3));
    char* buffer = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root, &buffer, &length);
    std::string bytes(buffer, length);
    plist_to_bin_free(buffer);
    plist_free(root);
    return bytes;
}

// Covers input that fails at different points: nothing at all, text, the binary signature with no
// trailer behind it, zero bytes, XML that ends inside its dictionary, a damaged fixture, and a
// valid file with a kind of value that has no place here. Each must give no value instead of an
// empty one.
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
        // The message shows 40 bytes at most, which keeps a failing fixture from flooding the log.
        EXPECT_FALSE(sim::parsePropertyList(bytes).has_value()) << "bytes: " << bytes.substr(0, 40);
    }
}

// A writer that stops short must never leave something that reads as part of its content.
TEST(PropertyList, NoCutShortFixtureReadsAsPartialContent) {
    for (const char* fixture : {"suite-binary.plist", "suite-xml.plist"}) {
        const std::string whole = readBytes(fixturePath(fixture));
        const auto complete = sim::parsePropertyList(whole);
        ASSERT_TRUE(complete.has_value());
        // Tries each proper prefix, from no bytes up to one byte short of the whole. A prefix may
        // be rejected or may equal the full content; a result in between would let a half-written
        // file pass for a smaller set of settings.
        for (std::size_t length = 0; length < whole.size(); ++length) {
            auto cut = sim::parsePropertyList(std::string_view(whole).substr(0, length));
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
    // Compares addresses, not content. Since first still holds its tree, a newly parsed one could
    // not have been given the same address, so equality proves that the cached tree was reused.
    EXPECT_EQ(first.values.get(), second.values.get());

    KeyChanges changes;
    changes.emplace("SwitchTimes", Value(50));
    ASSERT_EQ(file.merge(changes), WriteResult::written);
    // After the store's own write the cached tree has to show the new value, and the read after
    // that shares one tree again.
    auto afterOwnWrite = file.read();
    EXPECT_EQ(platform::integerFor(*afterOwnWrite.values, "SwitchTimes"), 50);
    EXPECT_EQ(file.read().values.get(), afterOwnWrite.values.get());
}

// Ways in which a file changes behind a cached copy. Each leaves a different trace: a new file in
// its place, another size, only another time, no file, or content that no longer parses.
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
    // Empty when the key should be gone, which here goes with an empty dictionary after the file
    // was removed or damaged.
    std::optional<std::int64_t> switchTimes;
};

class ExternalChangeTest : public PreferencesFileTest, public ::testing::WithParamInterface<ExternalChangeCase> {};

// One store reads and caches the file, the case then changes it by other means, and the same store
// reads again. The second read has to notice without being told.
TEST_P(ExternalChangeTest, IsSeenAtTheNextRead) {
    // Written by libplist, so that a rewrite with another value of the same width keeps the size.
    fs::create_directories(plist().parent_path());
    writeBytes(plist(), sim::serializePropertyList(Value(parseDictionary(readBytes(fixturePath("suite-binary.plist")))),
                                                   FileFormat::binary));
    PreferencesFile mine(plist());
    auto before = mine.read();
    ASSERT_EQ(platform::integerFor(*before.values, "SwitchTimes"), 41);

    // A copy, so the edits below leave the tree held by before untouched.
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
            writeBytes(plist(), sim::serializePropertyList(Value(other), FileFormat::binary));
            break;
        case ExternalChange::rewrittenInPlaceSameSize: {
            // Same inode and size; only the modification time tells. Set it apart explicitly,
            // as two writes can share one tick of the file system's clock.
            auto stamp = fs::last_write_time(plist());
            other.insert_or_assign("SwitchTimes", Value(7));
            std::string bytes = sim::serializePropertyList(Value(other), FileFormat::binary);
            // The case is worth something only if the sizes match. Both 41 and 7 take one byte in
            // the binary format, so they do.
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
    // before keeps the old tree alive, so a different address means that a new tree was put in
    // place, also when the file was removed or damaged.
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

// Runs each way of using the store on a file it cannot take as a dictionary. Refusing to write
// protects content that would otherwise be replaced by one holding only the new key.
TEST_P(UnreadableFileTest, ReadsAsEmptyAndIsLeftByteIdentical) {
    fs::create_directories(plist().parent_path());
    writeBytes(plist(), GetParam().bytes);
    const auto modified = fs::last_write_time(plist());
    PreferencesFile file(plist());

    auto content = file.read();
    EXPECT_FALSE(content.readable);
    // The values pointer is usable even when readable is false, so callers that only look up keys
    // need no separate null check.
    EXPECT_TRUE(content.values->empty());

    KeyChanges changes;
    changes.emplace("SwitchTimes", Value(1));
    EXPECT_EQ(file.merge(changes), WriteResult::unreadable);
    bool called = false;
    // Starts at the successful value, so the later check shows that modify itself reported the
    // failure.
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
    // The change function is not run for such a file; calling it with null would tell the caller
    // that the key is absent, which is not known.
    EXPECT_FALSE(called);

    EXPECT_EQ(readBytes(plist()), GetParam().bytes);
    // Identical bytes could also result from rewriting the same content; the unchanged time
    // excludes that.
    EXPECT_EQ(fs::last_write_time(plist()), modified);
    // The lock file exists because a write attempt takes the lock, while a leftover temporary file
    // would appear as a third name.
    EXPECT_EQ(folderEntries(), (std::set<std::string>{"group.test.plist", "group.test.plist.lock"}));
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnreadableFileTest,
    ::testing::Values(UnreadableCase{"corruptFixture", readBytes(fixturePath("suite-corrupt.plist"))},
                      UnreadableCase{"empty", ""}, UnreadableCase{"text", "SwitchTimes = 41;\n"},
                      UnreadableCase{"topLevelArray",
                                     sim::serializePropertyList(Value(Array{1, 2}), FileFormat::binary)},
                      UnreadableCase{"topLevelString", sim::serializePropertyList(Value("x"), FileFormat::xml)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Writing

TEST_F(PreferencesFileTest, NewFileIsBinaryWithMode0600InNewFolders) {
    // With this umask a file created with ordinary permissions would come out as 0644, so finding
    // 0600 shows that the store chose it. The umask belongs to the whole process, and it is put
    // back before the first assertion that can leave the test.
    const mode_t previous = ::umask(022);
    PreferencesFile file(plist());
    KeyChanges changes;
    changes.emplace("SwitchTimes", Value(1));
    WriteResult result = file.merge(changes);
    ::umask(previous);
    ASSERT_EQ(result, WriteResult::written);

    // Starts at the other format, so the check passes only if the parse really reported binary.
    FileFormat format = FileFormat::xml;
    Dictionary written = parseDictionary(readBytes(plist()), &format);
    EXPECT_EQ(format, FileFormat::binary);
    EXPECT_EQ(Value(written), Value(Dictionary{{"SwitchTimes", 1}}));
    EXPECT_EQ(fs::status(plist()).permissions(), fs::perms(0600));
    EXPECT_EQ(folderEntries(), (std::set<std::string>{"group.test.plist", "group.test.plist.lock"}));
}

// Follows two stores on one file. Mine knows a and gone, theirs adds b, and mine then adds c and
// removes gone. If the second merge started from its cached tree, b would be lost.
TEST_F(PreferencesFileTest, MergeWritesIntoTheFileAsItIsNowNotTheCachedCopy) {
    PreferencesFile mine(plist());
    PreferencesFile theirs(plist());
    KeyChanges first;
    first.emplace("a", Value(1));
    first.emplace("gone", Value(true));
    ASSERT_EQ(mine.merge(first), WriteResult::written);
    // Makes sure that mine holds a cached tree from before the other store writes.
    ASSERT_EQ(mine.read().values->size(), 2u);

    KeyChanges other;
    other.emplace("b", Value(2));
    ASSERT_EQ(theirs.merge(other), WriteResult::written);

    KeyChanges second;
    second.emplace("c", Value(3));
    // A change without a value removes the key.
    second.emplace("gone", std::nullopt);
    ASSERT_EQ(mine.merge(second), WriteResult::written);

    EXPECT_EQ(Value(parseDictionary(readBytes(plist()))), Value(Dictionary{{"a", 1}, {"b", 2}, {"c", 3}}));
}

// Setting a key to the value it has, removing a key that is not there and passing no changes at
// all each count as written, since the file already is what was asked for.
TEST_F(PreferencesFileTest, ChangesThatChangeNothingLeaveTheFileAlone) {
    PreferencesFile file(install("suite-xml.plist"));
    const std::string bytes = readBytes(plist());
    // Replacing a file gives the path a new inode, so this notices a rewrite even when the bytes
    // come out identical.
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

// The folders are created down to group.test and a plain file takes the next name, so making the
// remaining folders has to fail, whoever runs the test.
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

// The setup has the first store read a missing file, then a second store write it, so the cached
// state is out of date when modify runs. The change function must be given what is in the file at
// that moment.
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

    // Two variables keep a missing key apart from a key whose value is not an integer; seen alone
    // is empty in both cases.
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
            // Returning no value declines the change. For modify that means leaving the key as it
            // is, where the same empty value in a merge would remove it.
            if (!GetParam().given) return std::nullopt;
            return Value(*GetParam().given);
        },
        &outcome);

    // The result is written even when the change was declined; only the outcome tells written and
    // unchanged apart.
    EXPECT_EQ(result, WriteResult::written);
    EXPECT_EQ(outcome, GetParam().outcome);
    EXPECT_EQ(seen, GetParam().stored);
    EXPECT_EQ(sawNothing, !GetParam().stored);
    Dictionary now = parseDictionary(readBytes(plist()));
    EXPECT_EQ(platform::stringFor(now, "other"), "kept");
    // With 41 stored and nothing given, 41 must remain; with 42 given, 42 replaces it.
    EXPECT_EQ(platform::integerFor(now, "count"), GetParam().given ? GetParam().given : GetParam().stored);
    if (!GetParam().given) {
        EXPECT_EQ(readBytes(plist()), bytesBefore);
    }
    // The first store's next read has to agree with the file, whether its modify wrote or not.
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
            // The lock is already taken by the modify around this call, so waiting for it here
            // would mean waiting for itself. The inner merge returns failed, and the outer change
            // still goes through with only its own key.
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

const fs::path kWriter = fs::path(VANEKEY_TEST_PROGRAM_DIR) / "prefs_writer";

// Gives the process id, or -1 when the process could not be started. The new process has its own
// copy of the arguments, so the local vectors may end with this function.
pid_t startWriter(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{kWriter.string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(all.size() + 1);
    // The pointers lead into the strings of `all`, so that vector must not grow from here on. The
    // list ends with a null pointer, as posix_spawn requires.
    for (auto& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number and does not search PATH, which is why the first
    // argument is the full path of the program.
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// The writer's exit status; killed (and -1) when it runs past the limit.
int waitForWriter(pid_t pid, std::chrono::seconds limit) {
    // The steady clock is not affected by changes to the system time during the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        // Tested before the deadline, so a writer that has just finished is reported even when the
        // limit has passed. One ended by a signal gives -1, which differs from any exit status.
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // A writer past its limit is killed and then waited for, which leaves no zombie process
        // behind.
        if (done < 0 || std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Used for this process's loop and passed to the writer, so the totals checked below are twice
// this number, 300.
constexpr int kOperationsPerSide = 150;

TEST_F(PreferencesFileTest, KeysWrittenByTwoProcessesAtOnceAllArrive) {
    pid_t writer = startWriter(
        {"--file", plist().string(), "keys", "--prefix", "theirs-", "--count", std::to_string(kOperationsPerSide)});
    ASSERT_GT(writer, 0);
    PreferencesFile mine(plist());
    for (int i = 0; i < kOperationsPerSide; ++i) {
        KeyChanges changes;
        changes.emplace("mine-" + std::to_string(i), Value(i));
        ASSERT_EQ(mine.merge(changes), WriteResult::written) << i;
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
        mine.modify(
            "list",
            [&](const Value* current) -> std::optional<Value> {
                Array list = current && current->asArray() ? *current->asArray() : Array{};
                list.emplace_back("mine-" + std::to_string(i));
                return Value(std::move(list));
            },
            &outcome);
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

// Starts a writer that keeps replacing the whole content, kills it after a varying time and
// compares the file with the exact content of the generation it names. Each round continues from
// the generation found in the round before.
TEST_F(PreferencesFileTest, AWriterKilledMidWriteLeavesAWholeOldOrNewFile) {
    // A large payload makes each write last longer, which raises the chance that a kill falls
    // inside one.
    constexpr int kRecords = 1000;
    constexpr int kKills = 25;
    PreferencesFile mine(plist());
    KeyChanges initial;
    initial.emplace("generation", Value(0));
    initial.emplace("payload", churnPayload(0, kRecords));
    ASSERT_EQ(mine.merge(initial), WriteResult::written);

    // A fixed seed gives the same delays in each run, though where a kill lands still depends on
    // the machine.
    std::mt19937 random(20251218);
    std::int64_t generation = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        pid_t writer = startWriter({"--file", plist().string(), "churn", "--from", std::to_string(generation + 1),
                                    "--records", std::to_string(kRecords)});
        ASSERT_GT(writer, 0);
        // Between 5000 and 254999 microseconds, so some kills come soon after the start and others
        // after a number of writes.
        std::this_thread::sleep_for(std::chrono::microseconds(5'000 + random() % 250'000));
        ::kill(writer, SIGKILL);
        int status = 0;
        // Once this returns, the writer is gone and can no longer touch the file, so what is read
        // below is its final state.
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own";

        SCOPED_TRACE("kill " + std::to_string(kill));
        // Reads the file directly and not through the store, so no cached tree can hide damage.
        auto content = sim::parsePropertyList(readBytes(plist()));
        ASSERT_TRUE(content.has_value()) << "the file does not parse";
        ASSERT_NE(content->asDictionary(), nullptr);
        auto now = platform::integerFor(*content->asDictionary(), "generation");
        ASSERT_TRUE(now.has_value());
        // An equal generation is allowed, since a kill may come before the writer's first
        // replacement. A smaller one would mean that an older file had come back.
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
    // Writers killed at work may have left temporary files. After one ordinary write the folder
    // holds just the settings file and its lock.
    EXPECT_EQ(folderEntries(), (std::set<std::string>{"group.test.plist", "group.test.plist.lock"}));
}

}  // namespace

// The shared settings: which companion runs, which list is in use, and typed reads.
#include <gtest/gtest.h>

#include <array>

#include "Sim/SimUserDefaults.h"
#include "Store/PreferencesFile.h"
#include "VanekeyAgent/QXSharedSettings.h"
#include "support/AgentHarness.h"

namespace {

using platform::Value;

// The last row's identifier only begins with the direct edition's, yet it must give the same key,
// so identifiers are matched by prefix. With both editions running, the in-app purchase list is
// expected even though the other edition was launched first.
TEST(LocationInfoKey, TheStoreEditionWinsAndNeitherGivesNone) {
    struct Case {
        std::vector<std::string> running;
        // Empty means that no companion runs; the same field therefore also gives the expected
        // answer of isCompanionRunning.
        std::optional<std::string_view> key;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{"com.apple.Safari"}, std::nullopt},
        {{"cn.tarnwick.VanekeyPlus"}, "arrOfLocationInfoPro"},
        {{"com.tarnwick.vanekey"}, "arrOfLocationInfoInAppPurchase"},
        {{"cn.tarnwick.VanekeyPlus", "com.tarnwick.vanekey"}, "arrOfLocationInfoInAppPurchase"},
        {{"cn.tarnwick.VanekeyPlus2"}, "arrOfLocationInfoPro"},
    };
    for (const auto& c : cases) {
        // A new desktop for each case, so that applications launched for an earlier row cannot
        // decide a later one.
        sim::Desktop desktop;
        for (const auto& id : c.running) desktop.workspace().launch(sim::AppSpec{id, "App", {}, false});
        EXPECT_EQ(QXSharedSettings::locationInfoKey(), c.key) << ::testing::PrintToString(c.running);
        EXPECT_EQ(QXSharedSettings::isCompanionRunning(), c.key.has_value());
    }
}

// The order matters: the first check runs before anything is launched, and the same prefix then
// matches Notes. That makes the last check meaningful, since an application is running and only
// the empty prefix list can give false.
TEST(IsAnyRunningApp, NoPrefixesOrNoApplicationsGiveFalse) {
    sim::Desktop desktop;
    const std::array<std::string_view, 1> prefixes{"com."};
    EXPECT_FALSE(QXSharedSettings::isAnyRunningApp(prefixes));
    desktop.workspace().launch(sim::AppSpec{"com.apple.Notes", "Notes", {}, false});
    EXPECT_TRUE(QXSharedSettings::isAnyRunningApp(prefixes));
    EXPECT_FALSE(QXSharedSettings::isAnyRunningApp({}));
}

// Each read twice: the typed read of the suite, and the key's, of what the store derived.
class SharedSettingsReads : public ::testing::Test {
protected:
    SharedSettingsReads() { QXSharedSettings::deriveKeySettings({}); }

    sim::Desktop desktop;
    store::PreferencesFile companion{store::suiteFilePath(desktop.home(), QXSharedSettings::suiteName)};

    void write(std::string key, Value value) {
        ASSERT_EQ(companion.merge(store::KeyChanges{{std::move(key), std::move(value)}}), store::WriteResult::written);
    }
};

TEST_F(SharedSettingsReads, ForceEnglishSymbolsIsOnOnlyForABooleanTrue) {
    platform::Dictionary on{{"ForceEnglishSymbols", Value(true)}};
    platform::Dictionary off{{"ForceEnglishSymbols", Value(false)}};
    platform::Dictionary text{{"ForceEnglishSymbols", Value("YES")}};
    platform::Dictionary number{{"ForceEnglishSymbols", Value(1)}};
    platform::Dictionary missing{{"DefaultInput", Value("com.apple.keylayout.ABC")}};
    write("vaneKey", Value(platform::Dictionary{{"on", Value(on)},
                                                {"off", Value(off)},
                                                {"text", Value(text)},
                                                {"number", Value(number)},
                                                {"missing", Value(missing)},
                                                {"notADictionary", Value("YES")},
                                                {"", Value(on)}}));
    auto settings = QXSharedSettings::open();
    ASSERT_NE(settings, nullptr);
    const std::pair<std::string_view, bool> cases[] = {
        {"on", true},      {"off", false},     {"text", false},
        {"number", false}, {"missing", false}, {"notADictionary", false},
        {"absent", false}, {"", true},
    };
    for (auto [bundle, enabled] : cases) {
        EXPECT_EQ(QXSharedSettings::isForceEnglishSymbolsEnabled(*settings, bundle), enabled) << bundle;
        EXPECT_EQ(QXSharedSettings::isForceEnglishSymbolsEnabled(bundle), enabled) << bundle;
    }
}

TEST_F(SharedSettingsReads, ForceEnglishSymbolsIsOffWhenVaneKeyIsNotADictionary) {
    write("vaneKey", Value(platform::Array{Value("on")}));
    auto settings = QXSharedSettings::open();
    EXPECT_FALSE(QXSharedSettings::isForceEnglishSymbolsEnabled(*settings, "on"));
    EXPECT_FALSE(QXSharedSettings::isForceEnglishSymbolsEnabled("on"));
}

TEST_F(SharedSettingsReads, TheBrowserSettingReadsAsTheirBooleanReadingDoes) {
    auto settings = QXSharedSettings::open();
    EXPECT_FALSE(QXSharedSettings::isBrowserAddressShortcutEnabled(*settings));
    const std::pair<Value, bool> cases[] = {
        {Value(true), true},
        {Value(false), false},
        {Value(1), true},
        {Value(0), false},
        {Value("YES"), true},
        {Value("no"), false},
        {Value(platform::Array{}), false},
    };
    for (const auto& [value, enabled] : cases) {
        write("enableForceEnglishBrowserAddress", value);
        EXPECT_EQ(QXSharedSettings::isBrowserAddressShortcutEnabled(*settings), enabled) << platform::describe(value);
        EXPECT_EQ(QXSharedSettings::isBrowserAddressShortcutEnabled(), enabled) << platform::describe(value);
    }
}

// A change of this process not written yet is what the next key reads, as the typed read has it.
TEST_F(SharedSettingsReads, TheKeysReadsFollowThisProcesssOwnChangesAtOnce) {
    write("vaneKey",
          Value(platform::Dictionary{{"app", Value(platform::Dictionary{{"ForceEnglishSymbols", Value(true)}})}}));
    write("enableForceEnglishBrowserAddress", Value(true));
    EXPECT_TRUE(QXSharedSettings::isForceEnglishSymbolsEnabled("app"));
    EXPECT_TRUE(QXSharedSettings::isBrowserAddressShortcutEnabled());
    auto settings = QXSharedSettings::open();
    settings->setObject("vaneKey", Value(platform::Dictionary{
                                       {"app", Value(platform::Dictionary{})},
                                       {"other", Value(platform::Dictionary{{"ForceEnglishSymbols", Value(true)}})}}));
    settings->setObject("enableForceEnglishBrowserAddress", Value(false));
    EXPECT_FALSE(QXSharedSettings::isForceEnglishSymbolsEnabled("app"));
    EXPECT_TRUE(QXSharedSettings::isForceEnglishSymbolsEnabled("other"));
    EXPECT_FALSE(QXSharedSettings::isBrowserAddressShortcutEnabled());
    ASSERT_TRUE(settings->synchronize());
    EXPECT_TRUE(QXSharedSettings::isForceEnglishSymbolsEnabled("other"));
    EXPECT_FALSE(QXSharedSettings::isBrowserAddressShortcutEnabled());
}

// Absent takes two forms: the count falls back to 0, the list to a null pointer. Text under the
// list's key counts as no list.
TEST_F(SharedSettingsReads, SwitchTimesAndTheListsCountAbsentWhenMissingOrOfAnotherType) {
    auto settings = QXSharedSettings::open();
    EXPECT_EQ(QXSharedSettings::switchTimes(*settings), 0);
    EXPECT_EQ(QXSharedSettings::locationList(*settings, "arrOfLocationInfoPro"), nullptr);
    write("SwitchTimes", Value(std::int64_t{41}));
    write("arrOfLocationInfoPro", Value("not a list"));
    EXPECT_EQ(QXSharedSettings::switchTimes(*settings), 41);
    EXPECT_EQ(QXSharedSettings::locationList(*settings, "arrOfLocationInfoPro"), nullptr);
    // A record with no entries still counts, so the size is 1; reading the list does not filter
    // its records.
    write("arrOfLocationInfoPro", Value(platform::Array{Value(platform::Dictionary{})}));
    auto list = QXSharedSettings::locationList(*settings, "arrOfLocationInfoPro");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->size(), 1u);
}

TEST_F(SharedSettingsReads, AChangeTheCompanionWritesIsSeenAtTheNextRead) {
    auto settings = QXSharedSettings::open();
    write("enableForceEnglishBrowserAddress", Value(true));
    EXPECT_TRUE(QXSharedSettings::isBrowserAddressShortcutEnabled(*settings));
    EXPECT_TRUE(QXSharedSettings::isBrowserAddressShortcutEnabled());
    write("enableForceEnglishBrowserAddress", Value(false));
    EXPECT_FALSE(QXSharedSettings::isBrowserAddressShortcutEnabled(*settings));
    EXPECT_FALSE(QXSharedSettings::isBrowserAddressShortcutEnabled());
}

TEST(SharedSettingsOpen, ASuiteTheAgentMayNotOpenGivesNothing) {
    sim::Desktop desktop;
    // Must come before open(), whose answer is then a null pointer, not an object with nothing in
    // it.
    desktop.userDefaults().setSuiteOpenable(QXSharedSettings::suiteName, false);
    EXPECT_EQ(QXSharedSettings::open(), nullptr);
}

TEST(SharedSettingsFixtures, FilesOfAnotherWriterReadThroughTheAgentsAccess) {
    for (const char* fixture : {"suite-binary.plist", "suite-xml.plist"}) {
        sim::Desktop desktop;
        auto path = store::suiteFilePath(desktop.home(), QXSharedSettings::suiteName);
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::copy_file(std::filesystem::path(VANEKEY_TEST_DATA_DIR) / "prefs" / fixture, path);
        auto settings = QXSharedSettings::open();
        ASSERT_NE(settings, nullptr);
        EXPECT_TRUE(QXSharedSettings::isForceEnglishSymbolsEnabled(*settings, "com.apple.TextEdit")) << fixture;
        EXPECT_FALSE(QXSharedSettings::isForceEnglishSymbolsEnabled(*settings, "com.apple.Notes")) << fixture;
        EXPECT_FALSE(QXSharedSettings::isForceEnglishSymbolsEnabled(*settings, "com.example.Broken")) << fixture;
        EXPECT_TRUE(QXSharedSettings::isBrowserAddressShortcutEnabled(*settings)) << fixture;
        EXPECT_EQ(QXSharedSettings::switchTimes(*settings), 41) << fixture;
        auto pro = QXSharedSettings::locationList(*settings, "arrOfLocationInfoPro");
        ASSERT_NE(pro, nullptr);
        ASSERT_EQ(pro->size(), 3u);
        const platform::Dictionary* third = (*pro)[2].asDictionary();
        ASSERT_NE(third, nullptr);
        EXPECT_EQ(platform::stringFor(*third, "Name"), "微信");
        EXPECT_EQ(platform::stringFor(*third, "AXTitle"), "Café");
        auto store = QXSharedSettings::locationList(*settings, "arrOfLocationInfoInAppPurchase");
        ASSERT_NE(store, nullptr);
        EXPECT_TRUE(store->empty());
    }
}

}  // namespace

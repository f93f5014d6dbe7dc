// The permission window's texts, display name and images, and the app-wide texts: the agent's
// own strings files and images, and the lookups that find them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Backend.h"
#include "Platform/Bundle.h"
#include "Platform/Workspace.h"
#include "Sim/Desktop.h"
#include "Sim/SimAccessibility.h"
#include "Sim/SimBundles.h"
#include "Store/PreferencesFile.h"
#include "VanekeyAgent/Bundler.h"
#include "VanekeyAgent/QXPermissionResources.h"
#include "support/AgentHarness.h"
#include "support/TestFiles.h"

namespace {

namespace fs = std::filesystem;
using sim::EffectKind;
using testing_support::AgentHarness;
// GoogleTest finds it by argument-dependent lookup, which the check does not see.
using testing_support::PrintTo;  // NOLINT(misc-unused-using-decls)

// Root of the built application's resources. The strings files are read from here directly, past
// the bundle lookups, and the image test compares the path it gets back with this folder.
const fs::path kAppResources = fs::path(VANEKEY_APP_DIR) / "Contents" / "Resources";
// Also the names of the .lproj folders, so a language added here must have its
// QXPermissionManager, Localizable and InfoPlist tables in the built app.
const std::vector<std::string> kLanguages = {"en", "zh-Hans"};

// Written out here rather than taken from the agent, so that a mistyped key on either side shows.
const std::vector<std::string> kPermissionKeys = {"Permission Title",
                                                  "Permission sub Title",
                                                  "Show in Finder",
                                                  "View permission setting tutorail",
                                                  "Quit App",
                                                  "Skip",
                                                  "Authorize",
                                                  "Accessibility permission authorization",
                                                  "Full disk access authorization",
                                                  "Screen recording permission authorization"};
// A subset of kPermissionKeys: these texts must hold one %@, and the remaining ones no percent
// sign at all.
const std::set<std::string> kFormatKeys = {"Permission Title", "Permission sub Title"};

// Counts matches that do not overlap, as the search resumes behind the last match: "%@" in "%@ and
// %@" is found at 0 and 7, which gives 2. The part must not be empty, or the search would resume
// at the same place and not end.
std::size_t occurrences(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// A strings file of the built agent, which must be an XML property list of text values.
platform::Dictionary readStringsFile(const std::string& language, const std::string& table) {
    fs::path file = kAppResources / (language + ".lproj") / (table + ".strings");
    std::string bytes = testing_support::readBytes(file);
    store::FileFormat format{};
    auto value = store::parsePropertyList(bytes, &format);
    if (!value || !value->asDictionary()) {
        ADD_FAILURE() << file << " is not a property-list dictionary";
        return {};
    }
    EXPECT_EQ(format, store::FileFormat::xml) << file;
    EXPECT_TRUE(bytes.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) << file;
    for (const auto& [key, text] : *value->asDictionary()) {
        std::optional<std::string_view> string = text.asString();
        EXPECT_TRUE(string) << file << ": " << key << " is not text";
        // The reader turns bytes that are not UTF-8 into U+FFFD.
        EXPECT_EQ(occurrences(string.value_or(""), "\xEF\xBF\xBD"), 0u) << file << ": " << key;
    }
    return *value->asDictionary();
}

TEST(PermissionStrings, EveryLanguageTranslatesExactlyTheWindowsKeys) {
    // Compared as a vector, so the order and a repeated key count as well. The format keys below
    // are compared as a set, where neither matters.
    EXPECT_EQ(std::vector<std::string>(QXPermissionResources::allKeys.begin(), QXPermissionResources::allKeys.end()),
              kPermissionKeys);
    EXPECT_EQ(std::set<std::string>(QXPermissionResources::formatKeys.begin(), QXPermissionResources::formatKeys.end()),
              kFormatKeys);
    for (const auto& language : kLanguages) {
        SCOPED_TRACE(language);
        platform::Dictionary table = readStringsFile(language, "QXPermissionManager");
        std::set<std::string> keys;
        for (const auto& [key, text] : table) keys.insert(key);
        // Equality of the two sets catches a key without a translation as well as a leftover key
        // that the window does not use.
        EXPECT_EQ(keys, std::set<std::string>(kPermissionKeys.begin(), kPermissionKeys.end()));
        for (const auto& key : kPermissionKeys) {
            // A missing entry reads as an empty text, so an absent and a blank translation fail
            // the same check.
            std::string_view text = platform::stringFor(table, key).value_or("");
            EXPECT_FALSE(text.empty()) << key;
            // A format text fills exactly one placeholder; a plain text is shown as written, so a
            // percent sign in it would show as one.
            bool isFormat = kFormatKeys.contains(key);
            // The two counts work together. "%@ at 100%" has one %@ but two percent signs and
            // fails the second check. "%1$@" has no plain %@ and fails the first, although the
            // formatter would accept it.
            EXPECT_EQ(occurrences(text, "%@"), isFormat ? 1u : 0u) << key << ": " << text;
            EXPECT_EQ(occurrences(text, "%"), isFormat ? 1u : 0u) << key << ": " << text;
        }
    }
}

// Checks that the texts exist without fixing their wording. The wording is compared in the
// language cases below, through the agent's own lookups.
TEST(PermissionStrings, TheAppWideTableAndTheDisplayNameAreThereInEveryLanguage) {
    for (const auto& language : kLanguages) {
        SCOPED_TRACE(language);
        platform::Dictionary appWide = readStringsFile(language, "Localizable");
        EXPECT_FALSE(platform::stringFor(appWide, "Permission_Desc").value_or("").empty());
        platform::Dictionary info = readStringsFile(language, "InfoPlist");
        EXPECT_FALSE(platform::stringFor(info, "CFBundleDisplayName").value_or("").empty());
    }
}

// One list of preferred languages, most wanted first, and the texts it must lead to. The title is
// the finished text with the display name filled in, skip comes from the window's table as
// written, and description from the app-wide table.
struct LanguageCase {
    std::string name;
    std::vector<std::string> preferred;
    std::string title;
    std::string skip;
    std::string description;
};

// Used by the TEST_P case alone. The plain TEST cases with the same suite name do not derive from
// it, and the two do not clash because the instantiated suite is registered as
// Languages/PermissionTexts.
class PermissionTexts : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(PermissionTexts, FollowThePreferredLanguageAndFallBackToTheDevelopmentRegion) {
    const auto& c = GetParam();
    AgentHarness h;
    // Set before the first lookup, because a resources object keeps the display name it works out
    // first and the title contains that name.
    h.desktop.bundles().setPreferredLanguages(c.preferred);
    QXPermissionResources resources;
    Bundler bundler;
    // Needs two lookups to agree on the language: the format text from the table and the display
    // name put into it. A mismatch would give a title half in one language.
    EXPECT_EQ(resources.formattedPermissionText(QXPermissionResources::permissionTitleKey), c.title);
    EXPECT_EQ(resources.localizedPermissionText(QXPermissionResources::skipKey), c.skip);
    EXPECT_EQ(bundler.localizedString(Bundler::permissionDescKey), c.description);
    // A key that the table lacks comes back unchanged, so a missing translation shows as its key
    // and not as an empty label.
    EXPECT_EQ(resources.localizedPermissionText("No such key"), "No such key");
    EXPECT_EQ(bundler.localizedString("No such key"), "No such key");
}

// Beyond exact matches, the cases fix three rules. A region is dropped to find a table, so
// zh-Hans-CN uses zh-Hans. The order of preference beats an exact match, so en-GB before zh-Hans
// gives English. A language without a table, such as fr, ends at English.
INSTANTIATE_TEST_SUITE_P(
    Languages, PermissionTexts,
    ::testing::Values(
        LanguageCase{"English",
                     {"en"},
                     "Vanekey Agent Permissions",
                     "Skip",
                     "Lets Vanekey switch the input source as you click and type"},
        LanguageCase{"Chinese", {"zh-Hans"}, "Vanekey 助手权限设置", "跳过", "用于在你点击和输入时自动切换输入法"},
        LanguageCase{"ChineseBeforeEnglish",
                     {"zh-Hans", "en"},
                     "Vanekey 助手权限设置",
                     "跳过",
                     "用于在你点击和输入时自动切换输入法"},
        LanguageCase{
            "ChineseWithRegion", {"zh-Hans-CN"}, "Vanekey 助手权限设置", "跳过", "用于在你点击和输入时自动切换输入法"},
        LanguageCase{"EnglishWithRegionBeforeChinese",
                     {"en-GB", "zh-Hans"},
                     "Vanekey Agent Permissions",
                     "Skip",
                     "Lets Vanekey switch the input source as you click and type"},
        LanguageCase{"UnknownLanguage",
                     {"fr"},
                     "Vanekey Agent Permissions",
                     "Skip",
                     "Lets Vanekey switch the input source as you click and type"}),
    [](const auto& info) { return info.param.name; });

TEST(PermissionTexts, ABundleWithoutTablesShowsTheKeysAndAnEmptyName) {
    sim::Desktop desktop;  // its agent bundle has no files
    QXPermissionResources resources;
    EXPECT_EQ(resources.appDisplayName(), "");
    // The lookup falls back to the key, which has no placeholder, so the formatting step leaves it
    // as it is and the empty display name does not show.
    EXPECT_EQ(resources.formattedPermissionText(QXPermissionResources::permissionTitleKey), "Permission Title");
    EXPECT_EQ(resources.localizedPermissionText(QXPermissionResources::authorizeKey), "Authorize");
    EXPECT_EQ(Bundler().localizedString("Permission_Desc"), "Permission_Desc");
    EXPECT_EQ(QXPermissionResources::tutorialLink(), "");
}

TEST(PermissionTexts, TheDisplayNameIsWorkedOutOnceAndKeptWhenTheLanguageChanges) {
    AgentHarness h;
    // The first call to appDisplayName comes after this line and fixes the name in Chinese for the
    // life of this object.
    h.desktop.bundles().setPreferredLanguages({"zh-Hans"});
    QXPermissionResources resources;
    EXPECT_EQ(resources.appDisplayName(), "Vanekey 助手");
    h.desktop.bundles().setPreferredLanguages({"en"});
    EXPECT_EQ(resources.appDisplayName(), "Vanekey 助手");
    // Shows the mixed result: the format text is looked up again and is now English, while the
    // name filled into it is still the Chinese one from the first call.
    EXPECT_EQ(resources.formattedPermissionText(QXPermissionResources::permissionSubTitleKey),
              "Vanekey 助手 needs these permissions to switch input sources for you")
        << "the table follows the language; the name does not";
    // The name is kept per object, so a new one works it out afresh in the language that is now
    // set.
    EXPECT_EQ(QXPermissionResources().appDisplayName(), "Vanekey Agent");
}

TEST(PermissionTexts, TheTutorialLinkIsAnAddressTheWorkspaceOpens) {
    AgentHarness h;
    std::string link = QXPermissionResources::tutorialLink();
    // This also rejects the empty link that comes back when the bundle has no files.
    EXPECT_TRUE(link.starts_with("https://")) << link;
    EXPECT_TRUE(platform::workspace().openURL(link)) << link;
}

// The format and the name are given directly, so these cases depend on no strings file, language
// or desktop.
struct FormatCase {
    std::string name;
    std::string format;
    std::string displayName;
    std::string expected;
};

class PermissionFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(PermissionFormat, FillsOnePlaceholderWithTheDisplayName) {
    const auto& c = GetParam();
    EXPECT_EQ(QXPermissionResources::formatWithDisplayName(c.format, c.displayName), c.expected);
}

// Three rules are easy to break here. A double percent becomes one, so "100%% %@" gives "100%
// Vanekey". Other conversions and a lone percent stay as written and do not use up the name. The
// inserted name is not scanned again, so the %@ inside "100%@ Agent" survives.
INSTANTIATE_TEST_SUITE_P(Formats, PermissionFormat,
                         ::testing::Values(FormatCase{"Leading", "%@ Permissions", "Vanekey", "Vanekey Permissions"},
                                           FormatCase{"Inside", "允许%@访问", "Vanekey", "允许Vanekey访问"},
                                           FormatCase{"EmptyName", "%@ Permissions", "", " Permissions"},
                                           FormatCase{"Positional", "%1$@ Permissions", "Vanekey",
                                                      "Vanekey Permissions"},
                                           FormatCase{"PercentSign", "100%% %@", "Vanekey", "100% Vanekey"},
                                           FormatCase{"NoPlaceholder", "Permissions", "Vanekey", "Permissions"},
                                           // Only one argument exists; a second placeholder is left as written.
                                           FormatCase{"SecondPlaceholder", "%@ and %@", "Vanekey", "Vanekey and %@"},
                                           FormatCase{"OtherConversion", "%d %@ %", "Vanekey", "%d Vanekey %"},
                                           FormatCase{"NameWithPercent", "%@!", "100%@ Agent", "100%@ Agent!"}),
                         [](const auto& info) { return info.param.name; });

// A backend with only bundle services, whose dictionaries a test sets directly and whose
// lookups it counts.
class FakeBundle : public platform::Bundle {
public:
    // Null stands for a bundle that has no such dictionary. The contents are const, so a test
    // changes them by putting another dictionary in place of this one.
    std::shared_ptr<const platform::Dictionary> plain;
    std::shared_ptr<const platform::Dictionary> localized;

    std::string bundlePath() const override { return "/Applications/Fake.app"; }
    std::shared_ptr<const platform::Dictionary> infoDictionary() override { return plain; }
    std::shared_ptr<const platform::Dictionary> localizedInfoDictionary() override { return localized; }
    // Behaves like a bundle without tables: the given value is returned, or the key if the value
    // is empty. A test can therefore pass a format text as the key and get it back as the text to
    // fill.
    std::string localizedString(std::string_view key, std::string_view value,
                                std::optional<std::string_view>) override {
        return std::string(value.empty() ? key : value);
    }
    std::optional<std::string> resourcePath(std::string_view, std::optional<std::string_view>) override {
        return std::nullopt;
    }
};

class FakeBundles : public platform::Bundles {
public:
    // Both lookups below hand out this one bundle, so a test tells them apart by the counters and
    // not by the result.
    std::shared_ptr<FakeBundle> main = std::make_shared<FakeBundle>();
    int mainBundleCalls = 0;
    int agentCodeCalls = 0;

    platform::BundleRef mainBundle() override {
        ++mainBundleCalls;
        return main;
    }
    platform::BundleRef bundleForAgentCode() override {
        ++agentCodeCalls;
        return main;
    }
    platform::BundleRef openBundle(std::string_view) override { return nullptr; }
    std::vector<std::string> preferredLanguages() override { return {"en"}; }
    std::string installedAgentBundlePath() override { return "/nowhere/VanekeyAgent.app"; }
};

// The members depend on their order. The backend holds a pointer to bundles and is then installed,
// so bundles must be built first. Destruction runs backwards, which takes the backend out of use
// before the bundles it points to are gone. Because of that pointer, a copy would still refer to
// the original's bundles.
struct FakeBundleBackend {
    FakeBundles bundles;
    // Run at once to fill in a single field; the other services keep their default values, so the
    // code under test must not need them.
    platform::Backend backend = [this] {
        platform::Backend services;
        services.bundles = &bundles;
        return services;
    }();
    platform::ScopedBackend installed{backend};
};

// Lets the case tables write a dictionary as a braced list while the bundle gets the shared,
// constant form it returns.
std::shared_ptr<const platform::Dictionary> dictionary(platform::Dictionary values) {
    return std::make_shared<const platform::Dictionary>(std::move(values));
}

// A null pointer means that the dictionary does not exist, which is a different case from an empty
// one. The cases can share their dictionaries with the fake because the contents are constant.
struct DisplayNameCase {
    std::string name;
    std::shared_ptr<const platform::Dictionary> localized;
    std::shared_ptr<const platform::Dictionary> plain;
    std::string expected;
};

class DisplayName : public ::testing::TestWithParam<DisplayNameCase> {};

TEST_P(DisplayName, TakesTheFirstTextInOrder) {
    const auto& c = GetParam();
    FakeBundleBackend fake;
    // Both dictionaries must be in place before the first call to appDisplayName, since its result
    // is kept.
    fake.bundles.main->localized = c.localized;
    fake.bundles.main->plain = c.plain;
    QXPermissionResources resources;
    EXPECT_EQ(resources.appDisplayName(), c.expected);
    // The fake has no tables and returns the key "%@" itself as the format, so the filled-in text
    // is exactly the display name.
    EXPECT_EQ(resources.formattedPermissionText("%@"), c.expected);
}

// The order is localised display name, plain display name, localised bundle name, plain bundle
// name. A value that is not text is passed over: 42 and true both are, which leaves "PlainName".
// An empty text does end the search, so "EmptyTextCounts" gives "" although a bundle name is
// there.
INSTANTIATE_TEST_SUITE_P(
    Fallbacks, DisplayName,
    ::testing::Values(
        DisplayNameCase{"LocalisedDisplayNameFirst",
                        dictionary({{"CFBundleDisplayName", "本地"}, {"CFBundleName", "LocalName"}}),
                        dictionary({{"CFBundleDisplayName", "Plain"}, {"CFBundleName", "PlainName"}}), "本地"},
        DisplayNameCase{"PlainDisplayNameBeforeAnyBundleName", dictionary({{"CFBundleName", "LocalName"}}),
                        dictionary({{"CFBundleDisplayName", "Plain"}, {"CFBundleName", "PlainName"}}), "Plain"},
        DisplayNameCase{"LocalisedBundleName", dictionary({{"CFBundleName", "LocalName"}}),
                        dictionary({{"CFBundleName", "PlainName"}}), "LocalName"},
        DisplayNameCase{"PlainBundleName", dictionary({}), dictionary({{"CFBundleName", "PlainName"}}), "PlainName"},
        DisplayNameCase{"NumberIsSkipped", dictionary({{"CFBundleDisplayName", 42}}),
                        dictionary({{"CFBundleDisplayName", true}, {"CFBundleName", "PlainName"}}), "PlainName"},
        DisplayNameCase{"NoLocalisedDictionary", nullptr, dictionary({{"CFBundleDisplayName", "Plain"}}), "Plain"},
        DisplayNameCase{"NoPlainDictionary", dictionary({{"CFBundleName", "LocalName"}}), nullptr, "LocalName"},
        DisplayNameCase{"EmptyTextCounts", dictionary({{"CFBundleDisplayName", ""}}),
                        dictionary({{"CFBundleName", "PlainName"}}), ""},
        DisplayNameCase{"Nothing", nullptr, nullptr, ""}),
    [](const auto& info) { return info.param.name; });

// Asks for everything three times and counts what reaches the fake. Both objects are local, so
// nothing kept by the shared ones can affect the counts.
TEST(BundleLookups, EachIsFoundOnceAndKept) {
    FakeBundleBackend fake;
    fake.bundles.main->plain = dictionary({{"CFBundleDisplayName", "Before"}});
    Bundler bundler;
    QXPermissionResources resources;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(bundler.bundle(), fake.bundles.main);
        EXPECT_EQ(resources.permissionBundle(), fake.bundles.main);
        // The results of these two calls do not matter. They are made because a text lookup that
        // searched for its bundle again would raise agentCodeCalls above 2.
        bundler.localizedString("Permission_Desc");
        resources.localizedPermissionText("Skip");
        EXPECT_EQ(resources.appDisplayName(), "Before");
        // From the second round on the bundle says "After", so the name check passes only if the
        // kept "Before" is used.
        fake.bundles.main->plain = dictionary({{"CFBundleDisplayName", "After"}});
    }
    EXPECT_EQ(fake.bundles.agentCodeCalls, 2) << "one class lookup for each of the two";
    EXPECT_EQ(fake.bundles.mainBundleCalls, 1) << "the name is read once";
}

// Two desktops live one after the other, each ending with its round of the loop. A shared object
// that kept its state from the first would fail the second round with the Chinese name.
TEST(BundleLookups, TheSharedOnesFollowANewDesktopInsteadOfKeepingAnEndedOne) {
    for (const auto& languages : {std::vector<std::string>{"zh-Hans"}, std::vector<std::string>{"en"}}) {
        AgentHarness h;
        // Must come before the shared resources are asked for their name, which they would
        // otherwise keep in the language set until then.
        h.desktop.bundles().setPreferredLanguages(languages);
        platform::BundleRef current = platform::bundles().bundleForAgentCode();
        EXPECT_EQ(Bundler::shared().bundle(), current);
        EXPECT_EQ(QXPermissionResources::shared().permissionBundle(), current);
        EXPECT_EQ(QXPermissionResources::shared().appDisplayName(),
                  languages.front() == "en" ? "Vanekey Agent" : "Vanekey 助手");
    }
}

// A relaunched agent is a new process: it works out its texts and name afresh, from the bundle
// and the language as they are at its launch, whatever the process before it showed.
TEST(PermissionTexts, ARelaunchedAgentStartsWithNoneOfTheEndedProcesssTexts) {
    struct Case {
        const char* name;
        std::function<void(AgentHarness&)> change;
        const char* title;
    };
    const Case cases[] = {
        {"another display name",
         [](AgentHarness& h) {
             h.desktop.bundles().main().changeInfo({{"CFBundleDisplayName", platform::Value("Renamed")}});
         },
         "Renamed Permissions"},
        {"another language", [](AgentHarness& h) { h.desktop.bundles().setPreferredLanguages({"zh-Hans"}); },
         "Vanekey 助手权限设置"},
        {"the strings file gone",
         [](AgentHarness& h) {
             h.desktop.bundles().setMissing(kAppResources / "en.lproj" / "QXPermissionManager.strings");
         },
         "Permission Title"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentHarness h;
        h.launchCompanion();
        h.desktop.accessibility().setTrusted(false);
        for (int launch = 0; launch < 2; ++launch) {
            if (launch == 1) c.change(h);
            h.desktop.effects().clear();
            h.launchAgent();
            h.desktop.runFor(platform::seconds(7));
            auto shown = h.desktop.effects().ofKind(EffectKind::windowShown);
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0].subject, launch == 0 ? "Vanekey Agent Permissions" : c.title);
            h.desktop.terminateAgent();
        }
    }
}

// A scratch application bundle with whatever resources a case needs.
class ScratchApp {
public:
    // Creates the whole folder chain, so a case can write into resources() straight away. root_ is
    // a member and therefore exists before this body runs.
    ScratchApp() { fs::create_directories(resources()); }

    fs::path app() const { return root_.path() / "VanekeyAgent.app"; }
    fs::path resources() const { return app() / "Contents" / "Resources"; }

private:
    testing_support::ScratchFolder root_{"vanekey-resources"};
};

// What stands at the resource bundle's path: nothing at all, a file where a folder is expected, or
// a folder without images.
enum class ResourceBundle { missing, plainFile, empty };

struct MissingImageCase {
    std::string name;
    ResourceBundle bundle;
    std::vector<std::string> linesPerLookup;  // "<bundle>" stands for the resource bundle's path
};

class MissingImage : public ::testing::TestWithParam<MissingImageCase> {};

TEST_P(MissingImage, SaysWhatIsMissingOnEveryLookup) {
    const auto& c = GetParam();
    ScratchApp scratch;
    fs::path resourceBundle = scratch.resources() / "QXPermissionManager.bundle";
    // The files are laid out before the desktop starts, so its main bundle is complete from the
    // beginning. For the missing case neither line applies.
    if (c.bundle == ResourceBundle::plainFile) testing_support::writeBytes(resourceBundle, "not a folder");
    if (c.bundle == ResourceBundle::empty) fs::create_directories(resourceBundle);
    sim::DesktopOptions options;
    // Options are read when the desktop is constructed, so the main bundle has to be named before
    // that.
    options.mainBundle = scratch.app();
    sim::Desktop desktop(options);

    std::vector<std::string> expected;
    // Two lookups show that a failure is reported again and not just the first time: one line per
    // lookup gives 2 in all, two lines give 4.
    for (int lookup = 0; lookup < 2; ++lookup) {
        EXPECT_FALSE(QXPermissionResources::permissionImage("Accessbility@2x.png"));
        // Taken by value because the path is written into it; the parameter itself is constant and
        // is needed unchanged for the second lookup.
        for (std::string line : c.linesPerLookup) {
            if (auto at = line.find("<bundle>"); at != std::string::npos) {
                // 8 is the length of "<bundle>".
                line.replace(at, 8, resourceBundle.string());
            }
            expected.push_back(line);
        }
    }
    std::vector<std::string> printed;
    for (const auto& effect : desktop.effects().ofKind(EffectKind::standardOutput)) printed.push_back(effect.subject);
    // Compares the complete output in order, so an extra, missing or swapped line fails as well.
    EXPECT_EQ(printed, expected);
    EXPECT_EQ(desktop.effects().count(EffectKind::systemLog), 0u);
}

// A missing bundle and a file in its place give the same single line, as neither can be loaded.
// Once the bundle loads, the message names the image and a second line gives the path that was
// searched.
INSTANTIATE_TEST_SUITE_P(
    Cases, MissingImage,
    ::testing::Values(
        MissingImageCase{"NoResourceBundle", ResourceBundle::missing, {"无法加载 QXPermissionManager.bundle"}},
        MissingImageCase{"ResourceBundleIsAFile", ResourceBundle::plainFile, {"无法加载 QXPermissionManager.bundle"}},
        MissingImageCase{
            "ImageNotInTheBundle",
            ResourceBundle::empty,
            {"无法找到图片 Accessbility@2x.png 在 QXPermissionManager.bundle 中", "嵌套 Bundle 路径: <bundle>"}}),
    [](const auto& info) { return info.param.name; });

// Sizes are in points, not pixels: by the platform's naming rule, a 40-pixel image marked @2x
// measures 20.
TEST(PermissionImages, TheBuiltImagesDecodeAtTheirSizeInPoints) {
    AgentHarness h;
    struct Expected {
        std::string_view file;
        double side;  // the row icons are 20 points, the Finder button 18
    };
    for (const Expected& e :
         {Expected{QXPermissionResources::accessibilityImage, 20}, Expected{QXPermissionResources::fullDiskImage, 20},
          Expected{QXPermissionResources::screenRecordingImage, 20},
          Expected{QXPermissionResources::showInFinderImage, 18}}) {
        SCOPED_TRACE(e.file);
        auto image = QXPermissionResources::permissionImage(e.file);
        // Has to stop the test, since the checks after it dereference the image.
        ASSERT_TRUE(image);
        // The extra parentheses keep the comma inside the braces from being read as a separator of
        // macro arguments.
        EXPECT_EQ(image->size, (platform::Size{e.side, e.side}));
        EXPECT_NE(image->contents, nullptr);
        // Proves that the image came from the built resource bundle and not from another place
        // with a file of the same name.
        EXPECT_EQ(fs::path(image->path), kAppResources / "QXPermissionManager.bundle" / e.file);
    }
    // A successful lookup prints nothing, so any line here means that one of the four was reported
    // as missing.
    EXPECT_EQ(h.desktop.effects().count(EffectKind::standardOutput), 0u);
}

// Differs from a missing image, which prints two lines: here the file is found and just cannot be
// decoded, so the caller learns of it from the empty result alone.
TEST(PermissionImages, AFileThatIsNotAnImageGivesNoneAndSaysNothing) {
    ScratchApp scratch;
    fs::create_directories(scratch.resources() / "QXPermissionManager.bundle");
    testing_support::writeBytes(scratch.resources() / "QXPermissionManager.bundle" / "Folder@2x.png", "not a PNG");
    sim::DesktopOptions options;
    options.mainBundle = scratch.app();
    sim::Desktop desktop(options);
    EXPECT_FALSE(QXPermissionResources::permissionImage("Folder@2x.png"));
    EXPECT_EQ(desktop.effects().count(EffectKind::standardOutput), 0u);
}

TEST(PermissionImages, AMisspelledNameInTheBuiltBundleIsNotFound) {
    AgentHarness h;
    EXPECT_FALSE(QXPermissionResources::permissionImage("Accessibility@2x.png"));
    EXPECT_FALSE(QXPermissionResources::permissionImage("search_finder.png")) << "only the full name is looked up";
    auto printed = h.desktop.effects().ofKind(EffectKind::standardOutput);
    // Two failed lookups with two lines each. This must stop the test on a mismatch, because the
    // lines are then read by index.
    ASSERT_EQ(printed.size(), 4u);
    // The name appears exactly as it was asked for, which makes a wrong spelling visible in the
    // output. The first pair of lines stands for both lookups.
    EXPECT_EQ(printed[0].subject, "无法找到图片 Accessibility@2x.png 在 QXPermissionManager.bundle 中");
    EXPECT_EQ(printed[1].subject, "嵌套 Bundle 路径: " + (kAppResources / "QXPermissionManager.bundle").string());
}

}  // namespace

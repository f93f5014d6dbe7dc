// The Linux desktop's settings suites over the XDG file, with a second file instance playing the
// companion's process: another process's writes are seen, this process's reach the file, a file
// that does not parse is never written, and the reading follows the file when a folder on its
// way or a link's target is replaced.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "Linux/LinuxDispatch.h"
#include "Linux/LinuxUserDefaults.h"
#include "Store/PreferencesFile.h"

namespace {

namespace fs = std::filesystem;

// A scratch home with the settings folder in it, as the desktop lays it out.
class LinuxSettings : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vanekey-linux-settings-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        home = pattern;
        settings = linuxdesktop::settingsFolder(nullptr, home);
        defaults = std::make_unique<linuxdesktop::LinuxUserDefaults>(
            settings, dispatch, [this](std::string_view line) { logged.emplace_back(line); }, home);
    }
    void TearDown() override {
        defaults.reset();
        std::error_code ignored;
        fs::remove_all(home, ignored);
    }
    // Runs the main queue until the condition holds, for a few seconds at most.
    bool eventually(const std::function<bool()>& condition) {
        const platform::Time deadline = dispatch.now() + platform::seconds(5);
        while (!condition()) {
            if (dispatch.now() >= deadline) return false;
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // Another process writes the key, replacing the file by rename as every writer does.
    static void writeFromOutside(const fs::path& file, std::int64_t times) {
        store::PreferencesFile companion(file);
        ASSERT_EQ(companion.merge(store::KeyChanges{{"SwitchTimes", platform::Value(times)}}),
                  store::WriteResult::written);
    }

    fs::path home;
    fs::path settings;
    linuxdesktop::LinuxDispatch dispatch;
    std::vector<std::string> logged;
    std::unique_ptr<linuxdesktop::LinuxUserDefaults> defaults;
};

TEST_F(LinuxSettings, AnotherProcesssWriteIsSeenAndOurWritesReachTheFile) {
    auto suite = defaults->openSuite("Q7XJ2M9PLR.group.cn.tarnwick");
    ASSERT_TRUE(suite);
    EXPECT_EQ(defaults->openSuite("Q7XJ2M9PLR.group.cn.tarnwick"), suite) << "one handle per suite";
    EXPECT_FALSE(suite->objectForKey("SwitchTimes"));

    store::PreferencesFile companion(settings / "Q7XJ2M9PLR.group.cn.tarnwick.plist");
    ASSERT_EQ(companion.merge(store::KeyChanges{{"enableForceEnglishBrowserAddress", platform::Value(true)}}),
              store::WriteResult::written);
    EXPECT_TRUE(eventually([&] { return suite->boolForKey("enableForceEnglishBrowserAddress"); }));

    suite->setObject("SwitchTimes", platform::Value(std::int64_t{7}));
    EXPECT_EQ(suite->integerForKey("SwitchTimes"), 7) << "a pending write reads back at once";
    EXPECT_TRUE(suite->synchronize());
    auto content = companion.read();
    ASSERT_TRUE(content.values);
    EXPECT_EQ(platform::integerFor(*content.values, "SwitchTimes"), 7);
    EXPECT_EQ(platform::find(*content.values, "enableForceEnglishBrowserAddress") != nullptr, true)
        << "the other process's key stays";
}

TEST_F(LinuxSettings, ABackgroundChangeSeesTheFileAndCompletesOnTheMainQueue) {
    auto suite = defaults->openSuite("suite");
    store::PreferencesFile companion(settings / "suite.plist");
    ASSERT_EQ(companion.merge(store::KeyChanges{{"list", platform::Value(platform::Array{platform::Value("a")})}}),
              store::WriteResult::written);
    std::optional<platform::ModifyResult> result;
    bool completedOnMain = false;
    suite->modifyInBackground(
        "list",
        [](const platform::Value* current) -> std::optional<platform::Value> {
            platform::Array list = current && current->asArray() ? *current->asArray() : platform::Array{};
            list.emplace_back("b");
            return platform::Value(std::move(list));
        },
        [&](platform::ModifyResult outcome) {
            result = outcome;
            completedOnMain = linuxdesktop::isMainThread();
        });
    ASSERT_TRUE(eventually([&] { return result.has_value(); }));
    EXPECT_EQ(*result, platform::ModifyResult::written);
    EXPECT_TRUE(completedOnMain);
    auto list = suite->arrayForKey("list");
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (platform::Array{platform::Value("a"), platform::Value("b")}));
}

TEST_F(LinuxSettings, AFileThatDoesNotParseIsNeverWrittenAndTheLogSaysWhy) {
    auto suite = defaults->openSuite("suite");
    const fs::path file = settings / "suite.plist";
    std::ofstream(file) << "not a property list";
    suite->setObject("key", platform::Value("value"));
    EXPECT_FALSE(suite->synchronize());
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a property list");
    ASSERT_FALSE(logged.empty());
    EXPECT_NE(logged.back().find("cannot be read; not writing to it"), std::string::npos) << logged.back();
}

TEST_F(LinuxSettings, ANameThatWouldLeaveTheFolderOpensNothing) {
    for (const char* name : {"", ".", "..", "a/b", "../up"}) EXPECT_FALSE(defaults->openSuite(name)) << name;
}

// What changes the file without an event in its own folder: a folder on its way moved away and
// back (changed meanwhile) or replaced by another, the target of a link replaced, or a folder
// on the target's way replaced; and the file replaced by a link, whose target then changes.
// The reading follows, and follows the file's next change too.
enum class Replaced { configMovedAwayAndBack, configReplaced, linkTarget, linkTargetFolder, becameLink };
struct ReplacedCase {
    const char* name;
    Replaced replaced;
};

class LinuxSettingsPath : public LinuxSettings, public ::testing::WithParamInterface<ReplacedCase> {};

TEST_P(LinuxSettingsPath, TheReadingFollowsTheFileThatTookItsPlace) {
    const fs::path path = linuxdesktop::suiteFile(settings, "suite");
    const fs::path target = home / "dotfiles" / "vanekey.plist";
    const bool isLinked =
        GetParam().replaced == Replaced::linkTarget || GetParam().replaced == Replaced::linkTargetFolder;
    const fs::path written = isLinked || GetParam().replaced == Replaced::becameLink ? target : path;
    writeFromOutside(isLinked ? target : path, 1);
    if (isLinked) {
        fs::create_directories(settings);
        fs::create_symlink(target, path);
    }
    auto suite = defaults->openSuite("suite");
    ASSERT_TRUE(suite);
    ASSERT_EQ(suite->integerForKey("SwitchTimes"), 1);
    auto reads = [&](std::optional<std::int64_t> expected) {
        return eventually([&] {
            auto value = suite->objectForKey("SwitchTimes");
            return expected ? value == platform::Value(*expected) : !value;
        });
    };

    const fs::path config = settings.parent_path();
    switch (GetParam().replaced) {
        case Replaced::configMovedAwayAndBack: {
            const fs::path away = home / "config.away";
            fs::rename(config, away);
            EXPECT_TRUE(reads(std::nullopt)) << "the settings went with their folder";
            writeFromOutside(away / settings.filename() / path.filename(), 2);
            fs::rename(away, config);
            break;
        }
        case Replaced::configReplaced:
            fs::rename(config, home / "config.old");
            writeFromOutside(path, 2);
            break;
        case Replaced::linkTarget:
            writeFromOutside(target, 2);
            break;
        case Replaced::linkTargetFolder:
            fs::rename(target.parent_path(), home / "dotfiles.old");
            writeFromOutside(target, 2);
            break;
        case Replaced::becameLink: {
            // As `ln -sf` does: a new link renamed over the file.
            writeFromOutside(target, 2);
            const fs::path link = settings / "link.new";
            fs::create_symlink(target, link);
            fs::rename(link, path);
            break;
        }
    }
    EXPECT_TRUE(reads(2)) << "read " << suite->integerForKey("SwitchTimes");
    // The watches follow the new folders: a later change is seen too.
    writeFromOutside(written, 3);
    EXPECT_TRUE(reads(3)) << "read " << suite->integerForKey("SwitchTimes");
}

INSTANTIATE_TEST_SUITE_P(Paths, LinuxSettingsPath,
                         ::testing::Values(ReplacedCase{"configMovedAwayAndBack", Replaced::configMovedAwayAndBack},
                                           ReplacedCase{"configReplaced", Replaced::configReplaced},
                                           ReplacedCase{"linkTarget", Replaced::linkTarget},
                                           ReplacedCase{"linkTargetFolder", Replaced::linkTargetFolder},
                                           ReplacedCase{"becameLink", Replaced::becameLink}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The Linux desktop's own rules that need no desktop: the user's languages from the locale, the
// kernel's version, the settings path, the applications of a client list, the dark theme, where
// the agent's bundle lies, and the removal's one script, run through pkexec without a shell.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Linux/LinuxAppleScripts.h"
#include "Linux/LinuxApplication.h"
#include "Linux/LinuxBundles.h"
#include "Linux/LinuxSystem.h"
#include "Linux/LinuxUserDefaults.h"
#include "Linux/LinuxWorkspace.h"
#include "VanekeyAgent/QXPrivilegedTool.h"

namespace {

namespace fs = std::filesystem;

struct LocaleCase {
    const char* language;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    std::vector<std::string> expected;
};

TEST(LinuxDesktopRules, LanguagesComeFromTheLocaleAsThePlatformNamesThem) {
    const LocaleCase cases[] = {
        {nullptr, nullptr, nullptr, "zh_CN.UTF-8", {"zh-Hans-CN"}},
        {nullptr, nullptr, nullptr, "zh_TW.UTF-8", {"zh-Hant-TW"}},
        {nullptr, nullptr, nullptr, "en_US.UTF-8", {"en-US"}},
        {nullptr, nullptr, nullptr, "de_DE.UTF-8@euro", {"de-DE"}},
        // LANGUAGE is a list, read only beside a locale other than C.
        {"zh_CN:en", nullptr, nullptr, "en_GB.UTF-8", {"zh-Hans-CN", "en", "en-GB"}},
        {"zh_CN:en", nullptr, nullptr, "C", {"en"}},
        // LC_ALL, then LC_MESSAGES, then LANG.
        {nullptr, "fr_FR.UTF-8", "de_DE.UTF-8", "en_US.UTF-8", {"fr-FR"}},
        {nullptr, nullptr, "de_DE.UTF-8", "en_US.UTF-8", {"de-DE"}},
        {nullptr, nullptr, nullptr, "POSIX", {"en"}},
        {nullptr, nullptr, nullptr, nullptr, {"en"}},
        {"", "", "", "", {"en"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(linuxdesktop::languagesFromLocale(c.language, c.lcAll, c.lcMessages, c.lang), c.expected)
            << (c.language ? c.language : "-") << " / " << (c.lang ? c.lang : "-");
    }
}

TEST(LinuxDesktopRules, TheKernelReleaseIsTheVersion) {
    const std::pair<const char*, platform::OperatingSystemVersion> cases[] = {
        {"6.1.0-18-amd64", {6, 1, 0}},
        {"5.15.153.1-microsoft-standard-WSL2", {5, 15, 153}},
        {"6.8", {6, 8, 0}},
        {"", {0, 0, 0}},
        {"rolling", {0, 0, 0}},
    };
    for (const auto& [release, version] : cases) {
        EXPECT_EQ(linuxdesktop::parseKernelRelease(release), version) << release;
    }
}

TEST(LinuxDesktopRules, TheSettingsLieInTheXdgConfigurationFolder) {
    EXPECT_EQ(linuxdesktop::settingsFolder("/x/config", "/home/u"), fs::path("/x/config/vanekey"));
    // A relative XDG_CONFIG_HOME is not to be used, as the base-directory rules say.
    EXPECT_EQ(linuxdesktop::settingsFolder("relative", "/home/u"), fs::path("/home/u/.config/vanekey"));
    EXPECT_EQ(linuxdesktop::settingsFolder("", "/home/u"), fs::path("/home/u/.config/vanekey"));
    EXPECT_EQ(linuxdesktop::settingsFolder(nullptr, "/home/u"), fs::path("/home/u/.config/vanekey"));
    EXPECT_EQ(linuxdesktop::suiteFile("/f", "Q7XJ2M9PLR.group.cn.tarnwick"),
              fs::path("/f/Q7XJ2M9PLR.group.cn.tarnwick.plist"));
}

TEST(LinuxDesktopRules, AClientListGivesOneApplicationPerProcess) {
    const linuxdesktop::ClientWindow windows[] = {
        {401, std::string("org.gnome.TextEditor"), std::string("Org.gnome.TextEditor"), std::string("/usr/bin/te")},
        {401, std::nullopt, std::string("Second window"), std::nullopt},
        {0, std::nullopt, std::string("no process"), std::nullopt},
        {402, std::nullopt, std::string("firefox"), std::nullopt},
    };
    auto apps = linuxdesktop::applicationsOfWindows(windows);
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0].processIdentifier, 401);
    EXPECT_EQ(apps[0].bundleIdentifier, "org.gnome.TextEditor") << "the GTK application id first";
    EXPECT_EQ(apps[0].localizedName, "Org.gnome.TextEditor");
    EXPECT_EQ(apps[0].executablePath, "/usr/bin/te");
    EXPECT_EQ(apps[1].bundleIdentifier, "firefox") << "else the WM_CLASS class";
}

TEST(LinuxDesktopRules, ADarkThemeReadsAsDark) {
    for (const char* dark : {"Adwaita-dark", "Yaru-Dark", "Arc-Dark-solid", "Breeze:dark"}) {
        EXPECT_TRUE(linuxdesktop::isDarkThemeName(dark)) << dark;
    }
    for (const char* light : {"Adwaita", "Darkling", "HighContrast", ""}) {
        EXPECT_FALSE(linuxdesktop::isDarkThemeName(light)) << light;
    }
}

class ScratchFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vanekey-linux-core-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    void touch(const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "x";
    }
    fs::path folder;
};

using AgentBundleLocation = ScratchFolder;

TEST_F(AgentBundleLocation, IsTheBundleTheProgramLiesInElseTheOneBesideItElseTheInstalledOne) {
    const fs::path installed = "/usr/local/lib/vanekey/VanekeyAgent.app";
    const fs::path bundle = folder / "lib" / "vanekey" / "VanekeyAgent.app";
    EXPECT_EQ(linuxdesktop::locateAgentBundle(bundle / "Contents" / "Linux" / "vanekey-agent", installed), bundle);

    const fs::path buildTree = folder / "build";
    EXPECT_EQ(linuxdesktop::locateAgentBundle(buildTree / "vanekey-agent", installed), installed)
        << "nothing beside it yet";
    touch(buildTree / "VanekeyAgent.app" / "Contents" / "Info.plist");
    EXPECT_EQ(linuxdesktop::locateAgentBundle(buildTree / "vanekey-agent", installed), buildTree / "VanekeyAgent.app");
}

TEST(RemovalScript, TheAgentsOwnRemovalIsTakenApartIntoItsPath) {
    for (const std::string path : {"/usr/local/lib/vanekey/VanekeyAgent.app", "/opt/it's here/VanekeyAgent.app",
                                   "/opt/a \"quoted\" \\ name/$(reboot)/VanekeyAgent.app"}) {
        EXPECT_EQ(linuxdesktop::removalPathOfScript(QXPrivilegedTool::removalScriptSource(path)), path) << path;
    }
}

TEST(RemovalScript, AnythingElseIsNotRun) {
    const char* refused[] = {
        "",
        "display dialog \"hello\"",
        "do shell script \"rm -rf '/opt/x'\"",  // without administrator privileges
        "do shell script \"rm -rf '/opt/x'; reboot\" with administrator privileges",
        "do shell script \"rm -rf '/opt/x' '/etc'\" with administrator privileges",
        "do shell script \"rm -rf /opt/x\" with administrator privileges",  // unquoted: a shell would split it
        "do shell script \"rm -rf '/'\" with administrator privileges",
        "do shell script \"rm -rf 'relative/path'\" with administrator privileges",
        "do shell script \"rm -rf '/opt/../etc'\" with administrator privileges",
        "do shell script \"rm -rf '/opt/x\" with administrator privileges",
        "do shell script \"rm -rf '/opt/x'\" with administrator privileges and more",
    };
    for (const char* source : refused) EXPECT_FALSE(linuxdesktop::removalPathOfScript(source)) << source;
}

using RemovalThroughPkexec = ScratchFolder;

// A stand-in for pkexec that records its arguments, one a line, and ends with the status given.
fs::path elevator(const fs::path& folder, int status) {
    fs::path script = folder / ("pkexec-" + std::to_string(status));
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \""
                          << (folder / "args").string() << "\"\nexit " << status << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

std::vector<std::string> recordedArguments(const fs::path& folder) {
    std::ifstream in(folder / "args");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_F(RemovalThroughPkexec, RunsRmWithThePathAsItsOwnArgument) {
    const std::string path = "/opt/it's $(here)/VanekeyAgent.app";
    linuxdesktop::LinuxAppleScripts scripts(elevator(folder, 0).string());
    auto script = scripts.makeScript(QXPrivilegedTool::removalScriptSource(path));
    ASSERT_TRUE(script);
    EXPECT_FALSE(script->execute());
    EXPECT_EQ(recordedArguments(folder), (std::vector<std::string>{"/bin/rm", "-rf", "--", path}));
}

TEST_F(RemovalThroughPkexec, ADeclinedPromptAndAFailedCommandAreErrors) {
    const std::string source = QXPrivilegedTool::removalScriptSource("/opt/VanekeyAgent.app");
    struct Case {
        int status;
        const char* message;
        std::int64_t number;
    };
    for (const Case& c : {Case{126, "User canceled.", -128}, Case{127, "User canceled.", -128},
                          Case{1, "rm -rf /opt/VanekeyAgent.app failed with status 1", 1}}) {
        linuxdesktop::LinuxAppleScripts scripts(elevator(folder, c.status).string());
        auto error = scripts.makeScript(source)->execute();
        ASSERT_TRUE(error) << c.status;
        EXPECT_EQ(platform::stringFor(*error, "NSAppleScriptErrorMessage"), c.message);
        EXPECT_EQ(platform::integerFor(*error, "NSAppleScriptErrorNumber"), c.number);
    }
    linuxdesktop::LinuxAppleScripts missing((folder / "no-such-pkexec").string());
    auto error = missing.makeScript(source)->execute();
    ASSERT_TRUE(error);
    EXPECT_NE(platform::stringFor(*error, "NSAppleScriptErrorMessage")->find("install the pkexec package"),
              std::string_view::npos);
}

TEST_F(RemovalThroughPkexec, AnotherScriptRunsNothingAndSaysSo) {
    linuxdesktop::LinuxAppleScripts scripts(elevator(folder, 0).string());
    EXPECT_FALSE(scripts.makeScript(""));
    auto script = scripts.makeScript("do shell script \"reboot\" with administrator privileges");
    ASSERT_TRUE(script);
    EXPECT_TRUE(script->execute());
    EXPECT_FALSE(fs::exists(folder / "args")) << "the elevator never ran";
}

}  // namespace

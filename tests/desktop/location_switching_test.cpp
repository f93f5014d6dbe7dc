// Switching by location and recording places, for real: XTest clicks into the GTK test
// application, the agent reads the focused field through AT-SPI and selects IBus engines.
#include <X11/keysym.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "DesktopHarness.h"

namespace desktoptest {
namespace {

class LocationSwitching : public DesktopTest {
protected:
    void startAgentAndCompanion() {
        companion_ = startCompanion();
        agent_ = startAgent();
    }
};

TEST_F(LocationSwitching, FnClickInSetUpModeRecordsTheFocusedFieldAndTellsTheCompanion) {
    startAgentAndCompanion();
    TestApp app("org.vanekey.Recorder");
    const auto countOf = [](const std::string& text, const std::string& part) {
        std::size_t count = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++count;
        }
        return count;
    };

    // An Fn-click before set-up mode, a plain click in it: neither records. The agent takes its
    // events in order, so the capture heard next would come after any they had made.
    input_.click(app.field("search-field").centerX(), app.field("search-field").centerY(), {XK_Super_L}, kPersonsClick);
    ASSERT_EQ(companion({"setup", "on"}).status, 0);
    app.focus(input_, "name-field");
    ASSERT_NO_FATAL_FAILURE(recordPlace(app, "notes-field"));

    // Set-up mode off: an Fn-click records nothing; on again, the next one records.
    ASSERT_EQ(companion({"setup", "off"}).status, 0);
    input_.click(app.field("search-field").centerX(), app.field("search-field").centerY(), {XK_Super_L}, kPersonsClick);
    ASSERT_EQ(companion({"setup", "on"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(recordPlace(app, "address-bar"));

    const std::string settings = showSettings();
    // Two records, each the description of the field clicked: the application's id, the field's
    // accessible name and description among the attributes.
    EXPECT_EQ(countOf(settings, "<string>org.vanekey.Recorder</string>"), 2U) << settings;
    EXPECT_EQ(countOf(settings, "Free notes about the person"), 1U) << settings;
    EXPECT_EQ(countOf(settings, "Address and search bar"), 1U) << settings;
    EXPECT_EQ(settings.find("Searches the list"), std::string::npos) << settings;
    EXPECT_EQ(settings.find("The person's full name"), std::string::npos) << settings;
    EXPECT_LT(settings.find("Free notes about the person"), settings.find("Address and search bar")) << settings;
    std::string heard;
    for (const auto& line : companion_->lines()) {
        heard += line + "\n";
    }
    EXPECT_EQ(countOf(heard, "AddLocationInfoByVanekeyAgent"), 2U) << transcripts();
}

TEST_F(LocationSwitching, FnIsTheModifierTheUserNames) {
    struct Choice {
        const char* name;
        std::map<std::string, std::string> environment;
        std::vector<std::string> arguments;
    };
    const Choice choices[] = {
        {"flag", {}, {"--fn-modifier", "control"}},
        {"variable", {{"VANEKEY_FN_MODIFIER", "control"}}, {}},
        {"flag over variable", {{"VANEKEY_FN_MODIFIER", "super"}}, {"--fn-modifier", "control"}},
    };
    companion_ = startCompanion();
    TestApp app("org.vanekey.Chooser");
    for (const Choice& choice : choices) {
        SCOPED_TRACE(choice.name);
        std::remove(settingsPath().c_str());
        agent_ = startAgent(choice.environment, choice.arguments);
        // Set-up mode is the running agent's: one started later has not heard it.
        ASSERT_EQ(companion({"setup", "on"}).status, 0);
        // Super plays Fn no more; Control does. Agents take events in order, so the capture
        // heard after the Control-click would follow one the Super-click had made.
        const std::size_t from = companion_->lineCount();
        const TestApp::Field search = app.field("search-field");
        input_.click(search.centerX(), search.centerY(), {XK_Super_L}, kPersonsClick);
        const TestApp::Field notes = app.field("notes-field");
        input_.click(notes.centerX(), notes.centerY(), {XK_Control_L}, kPersonsClick);
        EXPECT_TRUE(companion_->waitForLine(
            [](const std::string& line) { return line.find("AddLocationInfoByVanekeyAgent") != std::string::npos; },
            kEffectWait, from))
            << transcripts();
        const std::string settings = showSettings();
        EXPECT_NE(settings.find("Free notes about the person"), std::string::npos) << settings;
        EXPECT_EQ(settings.find("Searches the list"), std::string::npos) << settings;
        agent_.reset();
    }
}

TEST_F(LocationSwitching, ClickIntoRecordedFieldsSelectsTheirEngines) {
    startAgentAndCompanion();
    TestApp app("org.vanekey.Switcher");
    ASSERT_NO_FATAL_FAILURE(recordNotesForPinyinAndSearchForUs(app));

    // Each recorded field selects its own engine, whichever was current; back and forth.
    struct Step {
        const char* field;
        const char* engine;
    };
    for (const Step step : {Step{"notes-field", kPinyin}, Step{"search-field", kUsLayout}, Step{"notes-field", kPinyin},
                            Step{"search-field", kUsLayout}}) {
        app.focus(input_, step.field);
        EXPECT_TRUE(engines_.waitFor(step.engine, kEffectWait))
            << step.field << " should select " << step.engine << "\n"
            << transcripts();
    }

    // A field without a record leaves the engine alone: the comma typed after the click still
    // goes through Pinyin.
    engines_.select(kPinyin);
    app.focus(input_, "name-field");
    input_.tap(XK_comma);
    EXPECT_TRUE(app.waitForTextEnding("name-field", "，")) << app.process().transcript() << transcripts();
    EXPECT_EQ(engines_.current(), kPinyin);
}

}  // namespace
}  // namespace desktoptest

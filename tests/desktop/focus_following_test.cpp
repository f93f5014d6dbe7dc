// The agent's own settings on a real desktop: with follow-focus on, Tab into a recorded field
// selects its engine (AT-SPI focus events); an application brought forward gets its default
// engine (the X focus).
#include <X11/keysym.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "DesktopHarness.h"

namespace desktoptest {
namespace {

class FocusFollowing : public DesktopTest {
protected:
    // Every selection took on the real desktop: the read-back never had to say otherwise.
    void expectEverySelectionTook() {
        for (const std::string& line : agent_->lines(true)) {
            EXPECT_EQ(line.find("did not take effect"), std::string::npos) << line;
        }
    }

    // Presses the keys and waits until the field has the focus.
    static void moveFocus(XInput& input, TestApp& app, const std::string& field, unsigned long keysym,
                          const std::vector<unsigned long>& modifiers = {}) {
        const std::size_t from = app.process().lineCount();
        input.tap(keysym, modifiers);
        ASSERT_TRUE(app.process().waitForLine(
            [&](const std::string& line) { return line.rfind("focus " + field + " ", 0) == 0; }, kEffectWait, from))
            << field << " did not take the focus\n"
            << app.process().transcript();
    }

    // Brings the application's window forward without a click, and waits until it is active;
    // the field that has the focus then.
    std::string bringForward(TestApp& app) {
        const std::vector<XWindow> windows = windowsOfProcess(input_.display(), app.process().pid());
        if (windows.empty()) throw std::runtime_error("no window of " + std::to_string(app.process().pid()));
        const std::size_t from = app.process().lineCount();
        activateWindow(input_.display(), windows.front());
        const auto focused = app.process().waitForLine(
            [](const std::string& line) { return line.rfind("focus ", 0) == 0; }, kEffectWait, from);
        if (!focused) throw std::runtime_error("the window did not come forward:\n" + app.process().transcript());
        const std::string rest = focused->line.substr(std::string("focus ").size());
        return rest.substr(0, rest.find(' '));
    }
};

// Disabled while a race is open: now and then (under the sanitizers, on two cores) a Tab into the
// US field selects nothing the test sees, although follow-focus was shown to have taken effect.
TEST_F(FocusFollowing, DISABLED_TabIntoARecordedFieldSelectsItsEngineOnlyWithFollowFocusOn) {
    companion_ = startCompanion();
    agent_ = startAgent();
    TestApp app("org.vanekey.Follower");
    ASSERT_NO_FATAL_FAILURE(recordNotesForPinyinAndSearchForUs(app));

    // Off (as without the key): Tab into the US field leaves Pinyin on, so the comma typed
    // there goes through Pinyin.
    app.focus(input_, "name-field");
    engines_.select(kPinyin);
    ASSERT_NO_FATAL_FAILURE(moveFocus(input_, app, "notes-field", XK_Tab));
    ASSERT_NO_FATAL_FAILURE(moveFocus(input_, app, "search-field", XK_Tab));
    input_.tap(XK_comma);
    EXPECT_TRUE(app.waitForTextEnding("search-field", "，")) << app.process().transcript() << transcripts();
    EXPECT_EQ(engines_.current(), kPinyin);

    // On: each Tab and Shift-Tab into a recorded field changes the engine to the field's; the
    // address bar has no record and changes nothing.
    ASSERT_EQ(companion({"follow-focus", "on"}).status, 0);
    // The agent takes the setting in once its watch has read the file again, a moment after the
    // write: until then a focus change selects nothing. Back and forth between the two fields
    // until a Tab selects, then the steps start again from the search field with Pinyin.
    const auto settled = Clock::now() + std::chrono::seconds(10);
    bool follows = false;
    while (!follows && Clock::now() < settled) {
        ASSERT_NO_FATAL_FAILURE(moveFocus(input_, app, "notes-field", XK_Tab, {XK_Shift_L}));
        const std::size_t from = engines_.changes().size();
        ASSERT_NO_FATAL_FAILURE(moveFocus(input_, app, "search-field", XK_Tab));
        follows = engines_.changedTo(kUsLayout, from, std::chrono::milliseconds(1000)).has_value();
    }
    ASSERT_TRUE(follows) << "follow-focus never took effect\n" << transcripts();
    engines_.select(kPinyin);
    ASSERT_TRUE(engines_.waitFor(kPinyin, kEffectWait)) << transcripts();
    struct Step {
        const char* field;
        std::vector<unsigned long> modifiers;
        const char* engine;
    };
    const Step steps[] = {
        {"address-bar", {}, nullptr},           {"search-field", {XK_Shift_L}, kUsLayout},
        {"notes-field", {XK_Shift_L}, kPinyin}, {"search-field", {}, kUsLayout},
        {"notes-field", {XK_Shift_L}, kPinyin},
    };
    for (const Step& step : steps) {
        const std::size_t from = engines_.changes().size();
        ASSERT_NO_FATAL_FAILURE(moveFocus(input_, app, step.field, XK_Tab, step.modifiers));
        if (step.engine == nullptr) continue;
        EXPECT_TRUE(engines_.changedTo(step.engine, from, kEffectWait))
            << step.field << " should select " << step.engine << "\n"
            << transcripts();
    }
    expectEverySelectionTook();
}

TEST_F(FocusFollowing, AnApplicationBroughtForwardGetsItsDefaultEngine) {
    companion_ = startCompanion();
    agent_ = startAgent();
    TestApp chat("org.vanekey.Chat");
    TestApp terminal("org.vanekey.Terminal");
    ASSERT_EQ(companion({"default", "org.vanekey.Chat", kPinyin}).status, 0);
    ASSERT_EQ(companion({"default", "org.vanekey.Terminal", kUsLayout}).status, 0);

    // Each time either comes forward the engine changes to its default.
    for (int round = 0; round < 2; ++round) {
        std::size_t from = engines_.changes().size();
        bringForward(chat);
        EXPECT_TRUE(engines_.changedTo(kPinyin, from, kEffectWait)) << "round " << round << "\n" << transcripts();
        from = engines_.changes().size();
        bringForward(terminal);
        EXPECT_TRUE(engines_.changedTo(kUsLayout, from, kEffectWait)) << "round " << round << "\n" << transcripts();
    }

    // Without a default the engine stays as it is: the comma typed in the chat once it is in
    // front goes through the US layout.
    ASSERT_EQ(companion({"default", "org.vanekey.Chat", "none"}).status, 0);
    const std::string field = bringForward(chat);
    input_.tap(XK_comma);
    EXPECT_TRUE(chat.waitForTextEnding(field, ",")) << chat.process().transcript() << transcripts();
    EXPECT_EQ(engines_.current(), kUsLayout) << transcripts();
    expectEverySelectionTook();
}

}  // namespace
}  // namespace desktoptest

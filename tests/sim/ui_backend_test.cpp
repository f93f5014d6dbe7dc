// The simulated screen behind the view tree: text measured with real fonts, control chrome, the
// main screen, image files, layout passes after the current task, and the windows on screen.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Dispatch.h"
#include "Platform/UI/Button.h"
#include "Platform/UI/TextField.h"
#include "Platform/UI/View.h"
#include "Platform/UI/Window.h"
#include "Sim/Desktop.h"
#include "Sim/Render/WindowSnapshot.h"
#include "Sim/SimUI.h"
#include "support/TestFiles.h"

namespace {

namespace ui = platform::ui;
using platform::makeRect;
using platform::Size;

constexpr std::uint64_t kTitledStyle = ui::WindowStyle::titled | ui::WindowStyle::closable |
                                       ui::WindowStyle::miniaturizable | ui::WindowStyle::fullSizeContentView;

// gtest builds a new fixture for each test, so every test starts with its own desktop, effects log
// and empty screen.
class UIBackendTest : public ::testing::Test {
protected:
    sim::Desktop desktop;
    // Refers into desktop and must stay declared after it, since members are initialised in
    // declaration order.
    sim::SimUI& screen = desktop.ui();

    // The defaults describe a plain 13-point control without border or image, so a case spells out
    // only what differs. Mind the order: isBordered comes before image here, but after it in
    // ControlContent.
    ui::ControlContent content(ui::ControlKind kind, std::string_view text, double pointSize = 13,
                               bool isBordered = false, std::optional<Size> image = std::nullopt) {
        return ui::ControlContent{kind, text, ui::Font::systemFont(pointSize), image, isBordered};
    }
    // Returns a shared window because only a shared one can be put on screen. The width is fixed
    // at 600, which the centring numbers below depend on.
    std::shared_ptr<ui::Window> makeWindow(const std::string& title, double height) {
        auto window =
            std::make_shared<ui::Window>(makeRect(0, 0, 600, height), kTitledStyle, ui::BackingStore::buffered, true);
        window->setTitle(title);
        return window;
    }
};

TEST_F(UIBackendTest, TextWidthsGrowWithTheTextAndTheFontSize) {
    double previous = 0;
    for (const char* text : {"", "S", "Sk", "Skip", "Skip this step"}) {
        double width = screen.fittingSize(content(ui::ControlKind::textField, text)).width;
        EXPECT_GT(width, previous) << text;
        previous = width;
    }
    // Both dimensions start at zero and must grow strictly at each step, so a height that ignored
    // the font size would fail at the second size.
    Size before{};
    for (double size : {10.0, 13.0, 15.0, 24.0}) {
        Size fitted = screen.fittingSize(content(ui::ControlKind::textField, "Quit App", size));
        EXPECT_GT(fitted.width, before.width) << size;
        EXPECT_GT(fitted.height, before.height) << size;
        before = fitted;
    }
    // A proportional font: "W" is wider than "i"; a 13-point line is about as high as the platform's.
    EXPECT_GT(sim::measureText("WWWW", ui::Font::systemFont(13)).size.width,
              sim::measureText("iiii", ui::Font::systemFont(13)).size.width * 2);
    EXPECT_NEAR(screen.fittingSize(content(ui::ControlKind::textField, "Quit App")).height, 16, 1);
}

TEST_F(UIBackendTest, ChineseTextIsSetWithRealGlyphs) {
    // At 15 points, four ideographs should come to about 60 points; the width check below allows 4
    // either way.
    const ui::Font font = ui::Font::systemFont(15);
    for (const char* text : {"权限设置教程", "查看权限设置教程 Tutorial", "辅助功能权限授权"}) {
        auto metrics = sim::measureText(text, font);
        // A zero count means every character found a glyph in some font. Width alone would not
        // show that, since a character without a glyph can still be given a width.
        EXPECT_EQ(metrics.unknownGlyphs, 0) << text;
        EXPECT_GT(metrics.size.width, 0) << text;
    }
    // Ideographs are about one em wide each.
    EXPECT_NEAR(sim::measureText("权限设置", font).size.width, 4 * 15, 4);
    // The count can see a character that no font has (a private-use code point).
    EXPECT_GT(sim::measureText("\xf4\x8f\xbf\xbd", font).unknownGlyphs, 0);
    // Bytes that are not UTF-8 are measured as replacement characters, not dropped.
    EXPECT_GT(sim::measureText("a\xff"
                               "b",
                               font)
                  .size.width,
              sim::measureText("ab", font).size.width);
}

TEST_F(UIBackendTest, EachControlKindAddsItsChromeToTheText) {
    // The text is measured here and rounded up to whole points, so the cases below pin down the
    // chrome added around it and do not depend on the font's exact metrics.
    const Size text = [&] {
        Size measured = sim::measureText("Authorize", ui::Font::systemFont(13)).size;
        return Size{std::ceil(measured.width), std::ceil(measured.height)};
    }();
    struct Case {
        const char* name;
        ui::ControlContent content;
        Size expected;
    };
    // Some sizes add to the content and others are fixed. A bordered push button adds 28 to the
    // text width but is always 21 high; a bordered image button turns an 18 by 18 image into 18 +
    // 14 = 32 by 21. A checkbox takes the text's height but not less than 16.
    const Case cases[] = {
        {"label", content(ui::ControlKind::textField, "Authorize"), {text.width + 4, text.height}},
        {"bezeled text field",
         content(ui::ControlKind::textField, "Authorize", 13, true),
         {text.width + 10, text.height + 6}},
        {"push button", content(ui::ControlKind::pushButton, "Authorize", 13, true), {text.width + 28, 21}},
        {"borderless push button", content(ui::ControlKind::pushButton, "Authorize"), {text.width + 4, text.height}},
        {"checkbox", content(ui::ControlKind::checkbox, "Authorize"), {text.width + 22, std::max(16.0, text.height)}},
        {"checkbox without a title", content(ui::ControlKind::checkbox, ""), {18, 16}},
        {"borderless image button", content(ui::ControlKind::imageButton, "", 13, false, Size{18, 18}), {18, 18}},
        {"bordered image button", content(ui::ControlKind::imageButton, "", 13, true, Size{18, 18}), {32, 21}},
        {"image button without an image", content(ui::ControlKind::imageButton, "", 13, false), {0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(screen.fittingSize(c.content), c.expected) << c.name;
    }
    // A push button keeps its regular height for a large title.
    EXPECT_EQ(screen.fittingSize(content(ui::ControlKind::pushButton, "Quit App", 20, true)).height, 21);
}

TEST_F(UIBackendTest, TheMainScreenCentresWindowsAndCanBeRemoved) {
    EXPECT_EQ(screen.titleBarHeight(ui::WindowStyle::titled), 28);
    // The title bar height follows from the style bits: without the titled bit there is none.
    EXPECT_EQ(screen.titleBarHeight(0), 0);
    // The default screen less its menu bar.
    EXPECT_EQ(screen.mainScreenVisibleFrame(), makeRect(0, 0, 1440, 876));
    auto window = makeWindow("Centred", 300);
    window->center();
    // Half of what the window leaves free: (1440 - 600) / 2 = 420.
    EXPECT_EQ(window->frame().origin.x, 420);

    // The menu bar again takes 24 points of the height, 1080 - 24 = 1056, and centring gives (1920
    // - 600) / 2 = 660.
    screen.setMainScreen(Size{1920, 1080});
    EXPECT_EQ(screen.mainScreenVisibleFrame(), makeRect(0, 0, 1920, 1056));
    window->center();
    EXPECT_EQ(window->frame().origin.x, 660);

    // nullopt stands for having no screen at all, which the visible frame passes on as nullopt
    // instead of an empty rectangle.
    screen.setMainScreen(std::nullopt);
    EXPECT_EQ(screen.mainScreenVisibleFrame(), std::nullopt);
    window->center();  // no screen: stays
    EXPECT_EQ(window->frame().origin.x, 660);
}

TEST_F(UIBackendTest, ImagesLoadFromPngFilesOnly) {
    // PNG files made by the picture writer: a window 9 by 5 points is 18 by 10 pixels.
    auto window = std::make_shared<ui::Window>(makeRect(0, 0, 9, 5), 0, ui::BackingStore::buffered, true);
    const auto folder = desktop.home();
    std::string error;
    // ASSERT, because the copy, the truncated file and the size checks all build on this picture;
    // the message carries the writer's reason.
    ASSERT_TRUE(sim::writeWindowSnapshot(*window, platform::Appearance::aqua, folder / "plain.png", &error)) << error;
    // The same bytes under another name, so any difference in the loaded size can only come from
    // the "@2x" in the file name.
    std::filesystem::copy_file(folder / "plain.png", folder / "icon@2x.png");
    std::string png = testing_support::readBytes(folder / "plain.png");
    // Keeps the first half, so the file still begins like a PNG. A loader that looked only at the
    // opening bytes would accept it.
    testing_support::writeBytes(folder / "truncated.png", png.substr(0, png.size() / 2));
    testing_support::writeBytes(folder / "notes.png", "not an image");
    // A directory with an image's name: the path exists, so a test for existence is not enough to
    // refuse it.
    std::filesystem::create_directory(folder / "folder.png");

    auto plain = ui::Image::fromFile((folder / "plain.png").string());
    ASSERT_TRUE(plain);
    // Without "@2x" in the name, one pixel counts as one point, so the size equals the pixel size
    // and not the window's 9 by 5.
    EXPECT_EQ(plain->size, (Size{18, 10}));
    EXPECT_EQ(plain->path, (folder / "plain.png").string());
    EXPECT_NE(plain->contents, nullptr);
    // A high-resolution file holds two pixels per point.
    auto icon = ui::Image::fromFile((folder / "icon@2x.png").string());
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->size, (Size{9, 5}));

    for (const char* name : {"missing.png", "truncated.png", "notes.png", "folder.png", ""}) {
        EXPECT_FALSE(ui::Image::fromFile(name[0] ? (folder / name).string() : std::string())) << name;
    }
}

TEST_F(UIBackendTest, WindowsShownAndClosedAreRecordedAndListedInOrder) {
    auto first = makeWindow("First", 280);
    auto second = makeWindow("Second", 355);
    first->orderFrontRegardless();
    second->orderFrontRegardless();
    // The list runs from back to front: the window shown last stands at the end and is the front
    // window.
    EXPECT_EQ(screen.windowsOnScreen(), (std::vector<std::shared_ptr<ui::Window>>{first, second}));
    EXPECT_EQ(screen.frontWindow(), second);

    // Brought to the front again: it moves to the front and is recorded again.
    first->orderFrontRegardless();
    // The window is moved, not added a second time, so the list still has two entries.
    EXPECT_EQ(screen.windowsOnScreen(), (std::vector<std::shared_ptr<ui::Window>>{second, first}));
    EXPECT_EQ(screen.windowTitled("Second"), second);
    EXPECT_EQ(screen.windowTitled("Third"), nullptr);

    first->close();
    first->close();  // not on screen any more: nothing to see
    EXPECT_EQ(screen.windowsOnScreen(), (std::vector<std::shared_ptr<ui::Window>>{second}));

    std::vector<std::string> seen;
    // Turns each effect into one line of kind, title and detail. The four expected lines are three
    // showings and one close, so the repeated close must leave no trace.
    for (const auto& effect : desktop.effects().all()) {
        seen.push_back(std::string(sim::effectKindName(effect.kind)) + " " + effect.subject + " " +
                       effect.detail.value_or(""));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"shown First height 280", "shown Second height 355",
                                              "shown First height 280", "closed First height 280"}));

    // A window its owner drops leaves the screen.
    second.reset();
    // The test held the last owning pointer. If the screen's list shared ownership, the window
    // would still be alive and listed here.
    EXPECT_TRUE(screen.windowsOnScreen().empty());
    EXPECT_EQ(screen.frontWindow(), nullptr);
}

TEST_F(UIBackendTest, OnlyASharedWindowComesOnScreen) {
    std::vector<std::string> violations;
    desktop.setViolationHandler([&](std::string_view message) { violations.emplace_back(message); });
    // Lives on the stack, so no shared_ptr owns it. Bringing it to the front must report a
    // violation and leave the screen's list unchanged.
    ui::Window window(makeRect(0, 0, 100, 100), kTitledStyle, ui::BackingStore::buffered, true);
    window.orderFrontRegardless();
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_NE(violations[0].find("std::shared_ptr"), std::string::npos);
    EXPECT_TRUE(screen.windowsOnScreen().empty());
}

// Counts its layout passes.
class CountingView : public ui::View {
public:
    using View::View;
    int passes = 0;
    // Null until a test sets it. Each pass is then also written to the test's own log, which shows
    // where it fell among the tasks.
    std::vector<std::string>* log = nullptr;

protected:
    void layout() override {
        // The base class does the real layout first, so counting leaves the view's behaviour as it
        // was.
        View::layout();
        ++passes;
        if (log) log->push_back("layout");
    }
};

TEST_F(UIBackendTest, ALayoutPassRunsOnceAfterTheCurrentTask) {
    auto window = makeWindow("Layout", 300);
    // The window asks for its first pass while it is being made, before anything can hold it;
    // showing it runs that pass, as here.
    window->layoutIfNeeded();
    auto view = std::make_shared<CountingView>(makeRect(0, 0, 10, 10));
    std::vector<std::string> log;
    view->log = &log;
    window->contentView()->addSubview(view);
    // Runs the pass that adding the view asked for, which brings the count to 1 before the real
    // check begins.
    desktop.runDue();
    ASSERT_EQ(view->passes, 1);  // a new view is laid out once
    // Drops the "layout" entry of that first pass, so the list compared below starts with the two
    // tasks.
    log.clear();

    // Three reasons for a layout in one task: two explicit requests and a change of size. They
    // must merge into a single pass.
    desktop.postToMain([&] {
        view->setNeedsLayout();
        view->setNeedsLayout();
        view->setFrameSize(Size{20, 20});
        log.push_back("first task ends");
    });
    // Posted before the first task has run, so it is already queued when that task asks for a
    // layout. The pass joins the queue behind it, which is why "layout" comes last.
    desktop.postToMain([&] { log.push_back("second task"); });
    EXPECT_EQ(view->passes, 1);
    desktop.runDue();
    EXPECT_EQ(log, (std::vector<std::string>{"first task ends", "second task", "layout"}));
    EXPECT_EQ(view->passes, 2);
    // No second pass may be left over from the merged requests.
    EXPECT_EQ(desktop.scheduler().pendingCount(), 0u);

    // A window dropped before its pass: the pass does not run, and the view outlives it.
    view->setNeedsLayout();
    // The pass asked for just above is still outstanding when its window goes. The view survives
    // because the test holds its own pointer to it.
    window.reset();
    desktop.runDue();
    EXPECT_EQ(view->passes, 2);
}

TEST_F(UIBackendTest, AShownWindowIsRedrawnOnceAfterATaskThatChangedWhatItDraws) {
    auto window = makeWindow("Permissions", 280);
    auto label = ui::TextField::label("Accessibility");
    window->contentView()->addSubview(label);
    // Counts over the whole effects log, so the expected values below are running totals: 0, 1, 1,
    // 2, 2.
    auto redrawn = [&] { return desktop.effects().count(sim::EffectKind::windowRedrawn); };

    label->setStringValue("off screen");
    desktop.runDue();
    EXPECT_EQ(redrawn(), 0u) << "a window off screen is drawn whole when it comes on";

    // Coming on screen is not counted as a redraw: after the next task the total is 1, not 2.
    window->orderFrontRegardless();
    desktop.runDue();
    // Text, colour and visibility all change within one task, yet the window is redrawn once,
    // after the task has ended.
    platform::mainQueue()->async([&] {
        label->setStringValue("*Needed");
        label->setTextColor(ui::Color::named(ui::SystemColor::lightGray));
        label->setHidden(true);
    });
    desktop.runDue();
    EXPECT_EQ(redrawn(), 1u);

    // The label is hidden already. Setting the same value again must not mark the window for
    // drawing.
    label->setHidden(true);
    desktop.runDue();
    EXPECT_EQ(redrawn(), 1u) << "nothing changed";

    // The title is part of what the window draws, so changing it counts too, here from the test
    // body and not from a queued task. The recorded subject must be the new title.
    window->setTitle("Vanekey Permissions");
    desktop.runDue();
    ASSERT_EQ(redrawn(), 2u);
    EXPECT_EQ(desktop.effects().ofKind(sim::EffectKind::windowRedrawn).back().subject, "Vanekey Permissions");

    // Once closed, the window is off screen again, so the label's change below adds no redraw.
    window->close();
    label->setHidden(false);
    desktop.runDue();
    EXPECT_EQ(redrawn(), 2u);
}

TEST_F(UIBackendTest, ViewOperationsOffTheMainQueueAreViolations) {
    std::vector<std::string> violations;
    desktop.setViolationHandler([&](std::string_view message) { violations.emplace_back(message); });
    // Belongs to no window: the queue check applies to the call itself, whether or not the view
    // can be seen.
    auto view = std::make_shared<ui::View>();
    platform::dispatch().globalQueue(platform::QualityOfService::background)->async([&] {
        view->setFrame(makeRect(0, 0, 5, 5));
    });
    desktop.runDue();
    // Asks for at least one violation and reads the first, which leaves open how many checks a
    // single call sets off.
    ASSERT_FALSE(violations.empty());
    EXPECT_NE(violations[0].find("View::setFrame must be called on the main queue"), std::string::npos);
}

}  // namespace

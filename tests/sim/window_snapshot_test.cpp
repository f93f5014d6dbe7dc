// Pictures of windows (the view tree drawn in its frames, in light and dark) and the scenario
// commands that act on windows as the user does.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/UI/Box.h"
#include "Platform/UI/Button.h"
#include "Platform/UI/ImageView.h"
#include "Platform/UI/TextField.h"
#include "Platform/UI/View.h"
#include "Platform/UI/VisualEffectView.h"
#include "Platform/UI/Window.h"
#include "Scenario/Scenario.h"
#include "Sim/Desktop.h"
#include "Sim/Render/WindowSnapshot.h"
#include "Sim/SimApplication.h"
#include "Sim/SimUI.h"
#include "support/TestFiles.h"

namespace {

namespace ui = platform::ui;
namespace fs = std::filesystem;
using platform::Appearance;
using platform::makeRect;
using platform::Rect;
using sim::Picture;
using sim::Pixel;

// Draws small windows into pictures and checks single pixels or counts differing ones, then drives
// another window with lines of the scenario language. The picture tests change one thing between
// two renderings and compare them, so no reference images are kept. Frames are in points and
// pictures in pixels, two to a point, and `centreOf` and `differences` convert between them. The
// command tests send text through `run`, which gives back the status, the transcript and what went
// to std::cerr, and then look at the window and the press counters.
constexpr std::uint64_t kTitledStyle = ui::WindowStyle::titled | ui::WindowStyle::closable |
                                       ui::WindowStyle::miniaturizable | ui::WindowStyle::fullSizeContentView;

// Counts y downwards from the top, as pictures do. With an unflipped root, the rectangles given to
// `centreOf` and `differences` would point at vertically mirrored places.
class FlippedView : public ui::View {
public:
    using View::View;
    bool isFlipped() const override { return true; }
};

// Title, border and margins are taken away so that the fill reaches the frame's edge in one
// colour; otherwise samples near the edge would hit something else.
std::shared_ptr<ui::Box> makeCustomBox(Rect frame, ui::Color fill, double cornerRadius) {
    auto box = std::make_shared<ui::Box>(frame);
    box->setBoxType(ui::BoxType::custom);
    box->setTitlePosition(ui::TitlePosition::noTitle);
    box->setBorderWidth(0);
    box->setContentViewMargins(platform::Size{0, 0});
    box->setFillColor(fill);
    box->setCornerRadius(cornerRadius);
    return box;
}

// The pixel at the centre of a rectangle given in the root view's points (y down).
Pixel centreOf(const Picture& picture, Rect r) {
    // For the rectangle at 40, 60 of size 100 by 50 the centre is (90, 85) in points, so pixel
    // (180, 170) is read. A rectangle of zero size reads the pixel at its own origin, which some
    // tests use to sample a point.
    return picture.at(static_cast<int>((r.minX() + r.width() / 2) * sim::kSnapshotScale),
                      static_cast<int>((r.minY() + r.height() / 2) * sim::kSnapshotScale));
}

bool isNear(Pixel pixel, Pixel wanted, int tolerance = 3) {
    auto close = [&](int a, int b) { return std::abs(a - b) <= tolerance; };
    return close(pixel.red, wanted.red) && close(pixel.green, wanted.green) && close(pixel.blue, wanted.blue) &&
           close(pixel.alpha, wanted.alpha);
}

// Weights of 3, 6 and 1 over ten keep the result between 0 for black and 255 for white.
int luminance(Pixel p) { return (p.red * 3 + p.green * 6 + p.blue) / 10; }

// Pixels that differ between two pictures of the same size, inside and outside a rectangle.
struct Differences {
    int inside = 0;
    int outside = 0;
};
// Both pictures must have the same size, since the bounds of the first are used to read the
// second.
Differences differences(const Picture& a, const Picture& b, Rect area) {
    Differences out;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            if (a.at(x, y) == b.at(x, y)) continue;
            double px = x / sim::kSnapshotScale;
            double py = y / sim::kSnapshotScale;
            // The right and bottom edges are excluded, so a rectangle 40 points wide covers
            // exactly 80 pixel columns. An empty Rect holds no pixel: every difference then counts
            // as outside, and `outside == 0` means the pictures are identical.
            bool in = px >= area.minX() && px < area.maxX() && py >= area.minY() && py < area.maxY();
            ++(in ? out.inside : out.outside);
        }
    }
    return out;
}

// A 300 by 200 window like the agent's: a full-size content view with a flipped root and a
// translucent background.
class WindowPictureTest : public ::testing::Test {
protected:
    // The window starts with an empty frame and gets its size from setContentSize. With a
    // full-size content view the root also lies under the title bar, so its points are the
    // window's points. The effect view is added first, so that the views the tests add later are
    // drawn over it.
    WindowPictureTest() {
        window = std::make_shared<ui::Window>(Rect{}, kTitledStyle, ui::BackingStore::buffered, true);
        window->setTitle("Snapshot");
        window->titlebarAppearsTransparent = true;
        window->isOpaque = false;
        root = std::make_shared<FlippedView>(makeRect(0, 0, 300, 200));
        window->setContentView(root);
        window->setContentSize(platform::Size{300, 200});
        auto effect = std::make_shared<ui::VisualEffectView>(root->bounds());
        root->addSubview(effect);
    }

    // A failed rendering is recorded as a test failure and replaced by a 0 by 0 picture, so the
    // test goes on. Check `picture` failures first when later comparisons look odd.
    Picture render(Appearance appearance) {
        std::string error;
        auto picture = sim::renderWindow(*window, appearance, &error);
        EXPECT_TRUE(picture) << error;
        return picture ? *picture : Picture(0, 0, {});
    }

    // Declared first so that it is built before the window and destroyed after it.
    sim::Desktop desktop;
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<FlippedView> root;
};

TEST_F(WindowPictureTest, APngOfTheWindowAtTwiceItsSize) {
    fs::path file = desktop.home() / "window.png";
    std::string error;
    ASSERT_TRUE(sim::writeWindowSnapshot(*window, Appearance::aqua, file, &error)) << error;
    // The first eight bytes are the signature that every PNG file starts with.
    EXPECT_EQ(testing_support::readBytes(file).substr(0, 8), "\x89PNG\r\n\x1a\n");
    auto picture = sim::readPicture(file);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width(), 600);
    EXPECT_EQ(picture->height(), 400);
    // Rounded corners: transparent in the very corner, opaque inside.
    EXPECT_EQ(picture->at(0, 0).alpha, 0);
    // Pixel (300, 200) is the middle of the 600 by 400 picture.
    EXPECT_EQ(picture->at(300, 200).alpha, 255);
    // The file holds what was drawn.
    auto drawn = render(Appearance::aqua);
    EXPECT_EQ(differences(*picture, drawn, Rect{}).outside, 0);
    // The form without an appearance draws in the application's.
    desktop.application().setAppearance(Appearance::darkAqua);
    ASSERT_TRUE(sim::writeWindowSnapshot(*window, file, &error)) << error;
    // PNG is lossless, so the file read back can be compared with a new rendering pixel for pixel,
    // without tolerance.
    EXPECT_EQ(differences(*sim::readPicture(file), render(Appearance::darkAqua), Rect{}).outside, 0);
}

TEST_F(WindowPictureTest, ABoxFillIsFoundAtItsPlaceAndSystemColoursFollowTheAppearance) {
    const Rect opaque = makeRect(40, 60, 100, 50);
    const Rect labelColoured = makeRect(160, 60, 100, 50);
    // White 0.2 is 51 of 255, a fixed colour that must come out the same in both appearances. The
    // second box uses a system colour, which has to change.
    root->addSubview(makeCustomBox(opaque, ui::Color::withWhite(0.2, 1), 15));
    root->addSubview(makeCustomBox(labelColoured, ui::Color::named(ui::SystemColor::label), 15));
    auto light = render(Appearance::aqua);
    auto dark = render(Appearance::darkAqua);

    for (const auto* picture : {&light, &dark}) {
        EXPECT_TRUE(isNear(centreOf(*picture, opaque), Pixel{51, 51, 51, 255}));
        // Not beyond its edge, and not in its rounded corner.
        EXPECT_FALSE(isNear(picture->at(76, 170), Pixel{51, 51, 51, 255}));
        // The box begins at pixel (80, 120), and its radius of 15 points is 30 pixels, so the
        // arc's centre is (110, 150). Pixel (81, 121) is some 40 pixels from there and lies
        // outside the arc, though inside the frame.
        EXPECT_FALSE(isNear(picture->at(81, 121), Pixel{51, 51, 51, 255}));
    }
    // The label colour is dark on light and light on dark; so is the translucent background.
    EXPECT_LT(luminance(centreOf(light, labelColoured)), 60);
    EXPECT_GT(luminance(centreOf(dark, labelColoured)), 190);
    // Pixel (300, 300) is the point (150, 150), below both boxes, which end at y 110, so only the
    // background is measured.
    EXPECT_GT(luminance(light.at(300, 300)), luminance(dark.at(300, 300)) + 100);
}

TEST_F(WindowPictureTest, HiddenViewsAndTheirSubviewsAreNotDrawn) {
    auto before = render(Appearance::aqua);
    auto container = std::make_shared<ui::View>(makeRect(20, 40, 200, 100));
    // The container is a plain view and counts y upwards. In its height of 100 the box takes 10 to
    // 50 from the bottom, which is 50 to 90 from the top; with the container's origin at (20, 40)
    // that gives the root rectangle (30, 90, 80, 40) checked below.
    container->addSubview(makeCustomBox(makeRect(10, 10, 80, 40), ui::Color::withWhite(0, 1), 0));
    root->addSubview(container);
    auto shown = render(Appearance::aqua);
    EXPECT_GT(differences(before, shown, makeRect(30, 90, 80, 40)).inside, 0);

    // Only the container is hidden; the box's own flag is untouched, so the box must disappear
    // through its parent.
    container->setHidden(true);
    auto hidden = render(Appearance::aqua);
    EXPECT_EQ(differences(before, hidden, Rect{}).outside, 0);
}

TEST_F(WindowPictureTest, LabelsDrawTheirTextInsideTheirFrame) {
    // The first text is far too long for 90 points and tests the cut at the frame; the second
    // tests that text outside the Latin script is drawn.
    for (const char* text : {"Permission settings and a long tail that the frame cuts", "查看权限设置教程"}) {
        auto label = ui::TextField::label(text);
        label->setFrame(makeRect(40, 120, 90, 20));
        root->addSubview(label);
        auto withText = render(Appearance::aqua);
        // The text is emptied and the label kept, so the two renderings differ by the glyphs
        // alone.
        label->setStringValue("");
        auto empty = render(Appearance::aqua);
        auto diff = differences(withText, empty, label->frame());
        // The frame covers 180 by 40 pixels, 7200 in all; more than 100 changed ones show that
        // text was drawn without fixing a font's exact shapes.
        EXPECT_GT(diff.inside, 100) << text;
        EXPECT_EQ(diff.outside, 0) << text;
        // Removed so that the next text is not drawn over this label.
        label->removeFromSuperview();
    }
}

TEST_F(WindowPictureTest, ControlsDrawTheirStateAndBezel) {
    // The accent in the light appearance, which is the one both renderings in this test use.
    const Pixel accent{0, 122, 255, 255};
    auto checkbox = ui::Button::checkbox("Accessibility", nullptr);
    // Only the origin is set; the size is the one the button was made with. The sample points
    // below are therefore worked out from frame() and not from fixed numbers.
    checkbox->setFrameOrigin(platform::Point{40, 40});
    auto authorize = ui::Button::push("Authorize", nullptr);
    authorize->setBezelColor(ui::Color::named(ui::SystemColor::controlAccent));
    authorize->setFrameOrigin(platform::Point{40, 100});
    auto plain = ui::Button::push("Skip", nullptr);
    plain->setFrameOrigin(platform::Point{160, 100});
    for (const auto& view : {std::shared_ptr<ui::View>(checkbox), std::shared_ptr<ui::View>(authorize),
                             std::shared_ptr<ui::View>(plain)}) {
        root->addSubview(view);
    }
    // The checkbox's box sits at its leading edge, centred on its height.
    Rect box = makeRect(checkbox->frame().minX() + 2, checkbox->frame().minY() + (checkbox->frame().height() - 14) / 2,
                        14, 14);
    // A point near the bezel's left end, clear of its title.
    auto bezelPoint = [](const ui::Button& button) {
        // A rectangle of zero size makes `centreOf` read this very point.
        Rect f = button.frame();
        return makeRect(f.minX() + 4, f.minY() + f.height() / 2, 0, 0);
    };

    auto off = render(Appearance::aqua);
    // Two points in from the box's corner lies on its fill and clear of the check mark. The wider
    // tolerance of 10 makes this negative check stricter: the unticked box must be clearly
    // different from the accent.
    EXPECT_FALSE(isNear(centreOf(off, makeRect(box.minX() + 2, box.minY() + 2, 0, 0)), accent, 10));
    EXPECT_TRUE(isNear(centreOf(off, bezelPoint(*authorize)), accent));
    // A push button without a bezel colour is white in the light appearance.
    EXPECT_TRUE(isNear(centreOf(off, bezelPoint(*plain)), Pixel{255, 255, 255, 255}));

    checkbox->setState(ui::ControlState::on);
    auto on = render(Appearance::aqua);
    EXPECT_TRUE(isNear(centreOf(on, makeRect(box.minX() + 2, box.minY() + 2, 0, 0)), accent));
    // The check mark is white on the accent.
    EXPECT_GT(differences(off, on, box).inside, 50);
    // Ticking must leave the title and everything else beyond the box unchanged to the pixel.
    EXPECT_EQ(differences(off, on, box).outside, 0);
}

TEST_F(WindowPictureTest, TemplateImagesTakeTheLabelColour) {
    // A grey square, drawn by the picture writer: a borderless window filled with one box.
    auto swatch = std::make_shared<ui::Window>(makeRect(0, 0, 10, 10), 0, ui::BackingStore::buffered, true);
    swatch->contentView()->addSubview(makeCustomBox(makeRect(0, 0, 10, 10), ui::Color::withWhite(0.5, 1), 0));
    fs::path file = desktop.home() / "swatch.png";
    std::string error;
    ASSERT_TRUE(sim::writeWindowSnapshot(*swatch, Appearance::aqua, file, &error)) << error;
    auto image = ui::Image::fromFile(file.string());
    ASSERT_TRUE(image);

    auto imageView = std::make_shared<ui::ImageView>(makeRect(200, 60, 40, 40));
    // The swatch is smaller than the 40 by 40 view, so it has to be scaled up to fill it.
    imageView->setImageScaling(ui::ImageScaling::proportionallyUpOrDown);
    imageView->setImage(image);
    root->addSubview(imageView);
    // An ordinary image keeps its own colour, so the grey is the same in both appearances.
    EXPECT_TRUE(isNear(centreOf(render(Appearance::aqua), imageView->frame()), Pixel{128, 128, 128, 255}));
    EXPECT_TRUE(isNear(centreOf(render(Appearance::darkAqua), imageView->frame()), Pixel{128, 128, 128, 255}));

    image->isTemplate = true;
    // The image is handed over again after its flag changes, so the test does not depend on
    // whether the view shares the image or keeps its own.
    imageView->setImage(image);
    // As a template the image gives only its shape: the grey is replaced by the label colour, dark
    // on light and light on dark, within the same limits as the label-coloured box above.
    EXPECT_LT(luminance(centreOf(render(Appearance::aqua), imageView->frame())), 60);
    EXPECT_GT(luminance(centreOf(render(Appearance::darkAqua), imageView->frame())), 190);
}

TEST_F(WindowPictureTest, AFailedWriteSaysWhyAndLeavesNoFile) {
    std::string error;
    // The parent folder is absent and must not be created by the write.
    fs::path missing = desktop.home() / "no-such-folder" / "window.png";
    EXPECT_FALSE(sim::writeWindowSnapshot(*window, Appearance::aqua, missing, &error));
    EXPECT_NE(error.find("the folder " + missing.parent_path().string() + " does not exist"), std::string::npos)
        << error;
    EXPECT_FALSE(fs::exists(missing));

    // Here the target's own name is taken by a folder, which a file cannot replace.
    fs::create_directory(desktop.home() / "taken.png");
    EXPECT_FALSE(sim::writeWindowSnapshot(*window, Appearance::aqua, desktop.home() / "taken.png", &error));
    EXPECT_NE(error.find("it is a folder"), std::string::npos) << error;

    // Neither a frame nor a content size is given, so there is nothing to draw and no file may
    // appear.
    auto empty = std::make_shared<ui::Window>(Rect{}, 0, ui::BackingStore::buffered, true);
    fs::path file = desktop.home() / "empty.png";
    EXPECT_FALSE(sim::writeWindowSnapshot(*empty, Appearance::aqua, file, &error));
    EXPECT_NE(error.find("no area"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(file));
    // Nothing half-written is left beside the targets.
    for (const auto& entry : fs::directory_iterator(desktop.home())) {
        // A leading dot is what marks a temporary file in this check, so it has to follow if such
        // files are named differently. The folder taken.png made above may stay.
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }
}

// The window commands of the scenario language.

TEST(WindowCommandLine, AWrongLineSaysWhatWasExpected) {
    // `mentions` are fragments that must each occur in the error, usually the offending word and
    // the expected form, so the wording around them is free to change.
    struct Case {
        const char* line;
        std::vector<const char*> mentions;
    };
    // Some rows are well formed but out of range: a screen of height 0, and --index 0, since the
    // index counts from one.
    const Case cases[] = {
        {"snapshot", {"FILE is required", "expected: snapshot FILE.png [--window TITLE]"}},
        {"snapshot window.jpg", {"ending in .png", "window.jpg", "expected: snapshot FILE.png"}},
        {"appearance grey", {"grey", "expected: appearance (light | dark)"}},
        {"screen wide", {"WIDTHxHEIGHT", "wide", "expected: screen (WIDTHxHEIGHT | none)"}},
        {"screen 1440x0", {"1440x0", "expected: screen"}},
        {"window fly", {"\"window fly\" is not a command", "window press TITLE"}},
        {"window press", {"TITLE is required", "expected: window press TITLE"}},
        {"window check Accessibility --index 0", {"--index", "expected: window check TITLE"}},
        {"expect window open", {"open", "expected: expect window (shown | closed)"}},
        {"expect window shown --height tall", {"tall", "expected: expect window (shown | closed)"}},
        {"expect window closed --within soon", {"expected a duration", "soon"}},
    };
    for (const auto& c : cases) {
        // Parsing alone is tested, so no desktop is needed. A line yields either an error or a
        // command, not both.
        auto parsed = sim::parseScenarioLine(c.line);
        ASSERT_TRUE(parsed.error) << c.line;
        EXPECT_FALSE(parsed.command);
        for (const char* mention : c.mentions) {
            EXPECT_NE(parsed.error->find(mention), std::string::npos) << c.line << " → " << *parsed.error;
        }
    }
    // These must parse: the extension in capitals, quotes that hold a title with a space together,
    // and several options on one line.
    for (const char* line : {"snapshot shot.PNG --window 'Test Window'", "appearance dark", "screen 1280x800",
                             "screen none", "window press Go --index 2", "window close",
                             "expect window shown 'Test Window' --height 200 --count 1 --within 6s"}) {
        EXPECT_FALSE(sim::parseScenarioLine(line).error) << line;
    }
}

// A small window built here, driven through the scenario language.
class WindowCommandsTest : public ::testing::Test {
protected:
    // The hidden and the disabled button add to the same counter as Go, so a press that wrongly
    // gets through shows up in `presses`. The Finder button has an image and no title and counts
    // separately.
    WindowCommandsTest() {
        window =
            std::make_shared<ui::Window>(makeRect(100, 100, 320, 200), kTitledStyle, ui::BackingStore::buffered, true);
        window->setTitle("Test Window");
        auto root = std::make_shared<FlippedView>();
        window->setContentView(root);
        go = ui::Button::push("Go", [this] { ++presses; });
        go->setFrameOrigin(platform::Point{20, 150});
        root->addSubview(go);
        auto finder = ui::Button::withImage(ui::Image{}, [this] { ++finderPresses; });
        // Without a title the button is found by its tool tip, which `window press` accepts in
        // place of one.
        finder->setToolTip("Show in Finder");
        finder->setFrame(makeRect(294, 8, 18, 18));
        root->addSubview(finder);
        option = ui::Button::checkbox("Option", nullptr);
        option->setFrameOrigin(platform::Point{20, 60});
        root->addSubview(option);
        auto hidden = ui::Button::push("Hidden", [this] { ++presses; });
        hidden->setHidden(true);
        root->addSubview(hidden);
        auto disabled = ui::Button::push("Disabled", [this] { ++presses; });
        disabled->setEnabled(false);
        root->addSubview(disabled);
        // The window has to be on screen, as the commands look for it there.
        window->orderFrontRegardless();
    }

    struct Outcome {
        int status;
        std::string transcript;
        std::string errors;
    };
    // Runs the text with a new runner on the same desktop, so what one call changes, such as a
    // ticked box or a closed window, is still there for the next.
    Outcome run(std::string_view text) {
        std::ostringstream transcript;
        std::ostringstream errors;
        // Failures are reported on std::cerr, so its buffer is swapped for the length of the run.
        // It has to be put back before `errors` is destroyed, or std::cerr would write into a dead
        // buffer.
        auto* saved = std::cerr.rdbuf(errors.rdbuf());
        int status = 0;
        {
            // The inner block ends the runner while std::cerr is still redirected, so output from
            // its destruction is caught too. The factory returns a null delegate, which is enough
            // because no scenario in this fixture launches the agent.
            sim::ScenarioRunner runner(
                desktop, [] { return std::shared_ptr<platform::ApplicationDelegate>(); }, transcript);
            status = runner.runText(text, "test.scenario");
        }
        std::cerr.rdbuf(saved);
        return {status, transcript.str(), errors.str()};
    }

    sim::Desktop desktop;
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<ui::Button> go;
    std::shared_ptr<ui::Button> option;
    int presses = 0;
    int finderPresses = 0;
};

TEST_F(WindowCommandsTest, PressCheckSnapshotAndCloseAsTheUser) {
    fs::path file = desktop.home() / "shot.png";
    // The file's path goes in unquoted, so it must contain no spaces. The window is closed last,
    // since the earlier commands need it on screen.
    auto outcome =
        run("expect window shown 'Test Window' --height 200 --count 1\n"
            "window press Go\n"
            "window press 'Show in Finder' --window 'Test Window'\n"
            "window check Option\n"
            "appearance dark\n"
            "snapshot " +
            file.string() +
            "\n"
            "window close\n"
            "expect window closed 'Test Window' --height 200\n");
    EXPECT_EQ(outcome.status, 0) << outcome.transcript << outcome.errors;
    EXPECT_EQ(presses, 1);
    EXPECT_EQ(finderPresses, 1);
    // One click on an unticked checkbox turns it on; it has no action of its own, so its state is
    // what shows the click.
    EXPECT_EQ(option->state, ui::ControlState::on);
    EXPECT_NE(outcome.transcript.find("clicked the checkbox \"Option\" in \"Test Window\"; it shows on"),
              std::string::npos);
    EXPECT_NE(outcome.transcript.find("written to " + file.string()), std::string::npos) << outcome.transcript;
    auto picture = sim::readPicture(file);
    ASSERT_TRUE(picture);
    // The window measures 320 by 200 points, hence 640 by 400 pixels.
    EXPECT_EQ(picture->width(), 640);
    EXPECT_EQ(picture->height(), 400);
    // The scenario's appearance is set on the application and stays in force after the run.
    EXPECT_EQ(desktop.application().effectiveAppearance(), Appearance::darkAqua);
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(desktop.ui().windowsOnScreen().empty());
}

TEST_F(WindowCommandsTest, WhatTheUserCannotDoFailsClearly) {
    struct Case {
        const char* line;
        const char* says;
    };
    // Buttons and checkboxes are separate: Go exists, yet `window check` does not find it. In the
    // snapshot row /dev/null is no folder, so nothing can be written below it.
    const Case cases[] = {
        {"window press Stop", "expected an enabled, visible button \"Stop\" in \"Test Window\", got there is none"},
        {"window press Hidden", "got it is hidden"},
        {"window press Disabled", "got it is disabled"},
        {"window press Go --index 2", "got 1 of them"},
        {"window check Go", "checkbox \"Go\" in \"Test Window\", got there is none"},
        {"window press Go --window Other",
         "expected a window \"Other\" on screen, got windows on screen: \"Test Window\""},
        {"snapshot /dev/null/x.png", "cannot write the snapshot to /dev/null/x.png"},
        {"expect window shown 'Test Window' --height 280", "got 0 time(s) (seen: height 200)"},
        {"expect window closed --within 2s", "window closed at least once, got 0 time(s)"},
    };
    // Every row is a scenario of its own on the same window. None may succeed, or it would change
    // what the next row meets.
    for (const auto& c : cases) {
        auto outcome = run(c.line);
        EXPECT_EQ(outcome.status, 1) << c.line;
        EXPECT_NE(outcome.errors.find(c.says), std::string::npos) << c.line << " → " << outcome.errors;
    }
    EXPECT_EQ(presses, 0);

    // Two windows with buttons of one title: --index picks one.
    auto second = ui::Button::push("Go", [this] { presses += 10; });
    // The new button joins the first in the same window and, being added later, is number 2. It
    // adds 10 where the first adds 1, so the total tells which was pressed.
    window->contentView()->addSubview(second);
    auto outcome = run("window press Go");
    EXPECT_NE(outcome.errors.find("one enabled, visible button \"Go\""), std::string::npos) << outcome.errors;
    EXPECT_NE(outcome.errors.find("2 of them; choose with --index"), std::string::npos) << outcome.errors;
    EXPECT_EQ(run("window press Go --index 2").status, 0);
    // Exactly 10 means that the ambiguous press before it clicked neither button.
    EXPECT_EQ(presses, 10);

    // Without a window on screen, or with one that cannot be closed.
    window->close();
    EXPECT_NE(run("window close").errors.find("expected a window on screen, got windows on screen: none"),
              std::string::npos);
    // The style has a title bar but lacks `closable`, so the close button is there and disabled.
    auto plain = std::make_shared<ui::Window>(makeRect(0, 0, 100, 100), ui::WindowStyle::titled,
                                              ui::BackingStore::buffered, true);
    plain->setTitle("Plain");
    plain->orderFrontRegardless();
    EXPECT_NE(run("window close").errors.find("expected a close button on \"Plain\", got it is disabled"),
              std::string::npos);
}

TEST_F(WindowCommandsTest, TheScreenCommandSetsTheMainScreen) {
    EXPECT_EQ(run("screen 1280x800").status, 0);
    // The visible frame leaves out the 24 points of the menu bar: 800 less 24 is 776. The origin
    // stays at 0 because screen coordinates start at the bottom and the bar is at the top.
    EXPECT_EQ(desktop.ui().mainScreenVisibleFrame(), makeRect(0, 0, 1280, 776));
    EXPECT_EQ(run("screen none").status, 0);
    // Without a screen there is no frame at all, which differs from a frame of zero size.
    EXPECT_EQ(desktop.ui().mainScreenVisibleFrame(), std::nullopt);
}

}  // namespace

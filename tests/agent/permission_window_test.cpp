// The permission window: how it is built, its layout for any number of rows (from the sizes the
// screen measures), its rows and their buttons, its own buttons, the box that follows the
// appearance, and the program's picture of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Platform/UI/UIBackend.h"
#include "Sim/Render/WindowSnapshot.h"
#include "Sim/SimAccessibility.h"
#include "Sim/SimApplication.h"
#include "Sim/SimSystem.h"
#include "Sim/SimUI.h"
#include "VanekeyAgent/QXPermissionBoxView.h"
#include "VanekeyAgent/QXPermissionItem.h"
#include "VanekeyAgent/QXPermissionManager.h"
#include "VanekeyAgent/QXPermissionView.h"
#include "VanekeyAgent/QXPermissionViewController.h"
#include "VanekeyAgent/QXPermissionWindowController.h"
#include "support/AgentHarness.h"
#include "support/TestFiles.h"
#include "support/ViewLayout.h"

// POSIX leaves declaring this variable to the program. It is handed to posix_spawn below so that
// the agent program runs with the same environment as the tests.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ui = platform::ui;
using platform::makeRect;
using platform::Rect;
using platform::Size;
using sim::EffectKind;
using testing_support::AgentHarness;
// GoogleTest finds it by argument-dependent lookup, which the check does not see.
using testing_support::PrintTo;  // NOLINT(misc-unused-using-decls)

constexpr double H = 50;  // a row's height
constexpr double G = 25;  // the gap above, between and below rows
const std::string kDesc = "Lets Vanekey switch the input source as you click and type";
const std::string kAccessibilityPane = "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
const std::string kFullDiskPane = "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";
const std::string kScreenCapturePane = "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";

// What the screen measures for a control, asked of the backend as the controls ask it.
Size measured(ui::ControlKind kind, std::string_view text, double pointSize, bool isBordered) {
    // The expected frames are computed from this answer instead of fixed numbers, so the tests pin
    // how the parts are arranged and not how wide a text happens to be. Kind, text, point size and
    // border all go into the question, so a caller must pass the same ones the control has.
    return ui::uiBackend().fittingSize(
        ui::ControlContent{kind, text, ui::Font::systemFont(pointSize), std::nullopt, isBordered});
}
// Thirteen points with a border stands for the window's three text buttons and for a row's
// Authorize button. If a button gets another font size or loses its border, its expected frame has
// to be measured differently.
Size pushButtonSize(std::string_view title) { return measured(ui::ControlKind::pushButton, title, 13, true); }

// Each call makes a new object, so comparing model pointers tells whether a row holds exactly the
// model it was given and not merely one of the same kind.
QXPermissionModelRef model(QXPermissionAuthType kind, std::string desc = kDesc) {
    return std::make_shared<QXPermissionModel>(kind, std::move(desc));
}

// Rows are found by type among the box's content subviews and returned in subview order, which the
// layout test expects to be the order of the models. The result shares ownership, so a row taken
// out of the box later can still be examined.
std::vector<std::shared_ptr<QXPermissionItem>> rowsOf(QXPermissionViewController& controller) {
    std::vector<std::shared_ptr<QXPermissionItem>> rows;
    for (const auto& view : controller.box()->contentView()->subviews()) {
        if (auto row = std::dynamic_pointer_cast<QXPermissionItem>(view)) rows.push_back(row);
    }
    return rows;
}

// The agent's desktop with its resources; the window is made by the test, as the manager makes it.
struct WindowFixture : ::testing::Test {
    AgentHarness h;
    // Declared after the harness, so it is destroyed first: members go in reverse order, and the
    // fixture lets go of the window while the simulated desktop still exists.
    std::shared_ptr<QXPermissionWindowController> controller;

    // The models are assigned before the window is shown, and the due work is run last, so callers
    // see rows and frames already settled. The returned reference belongs to the controller held
    // by the fixture. A second call replaces that controller, so a reference from an earlier call
    // must not be used afterwards.
    QXPermissionViewController& makeWindow(std::vector<QXPermissionModelRef> models) {
        controller = std::make_shared<QXPermissionWindowController>();
        auto& vc = *controller->permissionVC();
        vc.setAuthTypes(std::move(models));
        controller->window()->orderFrontRegardless();
        h.desktop.runDue();
        return vc;
    }
    // Returns just the subjects, such as opened addresses or revealed paths. Comparing the whole
    // vector therefore checks the number of effects as well as their contents: a second opened
    // address would fail the test.
    std::vector<std::string> effectsOf(EffectKind kind) const {
        std::vector<std::string> out;
        for (const auto& effect : h.desktop.effects().ofKind(kind)) out.push_back(effect.subject);
        return out;
    }
};

using PermissionWindow = WindowFixture;

TEST_F(PermissionWindow, IsBuiltInCodeAsATransparentTitledWindowAroundItsController) {
    auto window = std::make_shared<ui::Window>(makeRect(0, 0, 10, 10), 0, ui::BackingStore::buffered, false);
    QXPermissionWindowController handedAWindow(window);
    EXPECT_NE(handedAWindow.window(), window) << "a window handed in is replaced";

    QXPermissionWindowController wc;
    const auto& w = *wc.window();
    EXPECT_EQ(w.styleMask(), 0x8007u);
    EXPECT_EQ(w.backing(), ui::BackingStore::buffered);
    EXPECT_TRUE(w.isDeferred());
    EXPECT_TRUE(w.titlebarAppearsTransparent);
    EXPECT_EQ(w.title, "Vanekey Agent Permissions");
    EXPECT_TRUE(w.standardWindowButton(ui::WindowButton::zoom)->isHidden);
    EXPECT_FALSE(w.standardWindowButton(ui::WindowButton::close)->isHidden);
    EXPECT_FALSE(w.standardWindowButton(ui::WindowButton::miniaturize)->isHidden);
    EXPECT_FALSE(w.isOpaque);
    EXPECT_TRUE(w.isMovableByWindowBackground);
    EXPECT_EQ(w.level, 0);
    EXPECT_FALSE(w.isVisible()) << "only the manager shows it";

    // The root view sets the size; the window is centred on the screen's visible frame.
    EXPECT_EQ(w.frame().size, (Size{600, 300}));
    auto screen = h.desktop.ui().mainScreenVisibleFrame();
    ASSERT_TRUE(screen);
    // Half of the width of 600 is 300, so the left edge plus 300 is the window's middle. The
    // tolerance of one point leaves room for a rounded origin.
    EXPECT_NEAR(w.frame().minX() + 300, screen->minX() + screen->width() / 2, 1);
    EXPECT_GT(w.frame().minY(), screen->minY());
    EXPECT_LT(w.frame().maxY(), screen->maxY());

    const auto& vc = wc.permissionVC();
    EXPECT_EQ(wc.permissionVC(), vc) << "made once";
    EXPECT_EQ(w.contentViewController(), vc);
    auto root = std::dynamic_pointer_cast<QXPermissionView>(vc->view());
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->isFlipped());
    EXPECT_EQ(w.contentView(), root);
    EXPECT_EQ(root->frame(), makeRect(0, 0, 600, 300));
    // The comparison is by pointer and order, so an added, missing or reordered control fails it.
    // The effect view has to be first: it covers the whole root view, and further forward it would
    // lie over the controls.
    std::vector<std::shared_ptr<ui::View>> backToFront{vc->effectView(), vc->titleLabel(), vc->showInFinderBtn(),
                                                       vc->box(),        vc->lookBtn(),    vc->quitBtn(),
                                                       vc->skipBtn()};
    EXPECT_EQ(root->subviews(), backToFront);
}

TEST_F(PermissionWindow, ControlsCarryTheirTextsImagesAndLooks) {
    QXPermissionWindowController wc;
    auto& vc = *wc.permissionVC();
    EXPECT_EQ(vc.effectView()->blendingMode, ui::BlendingMode::behindWindow);
    const auto& title = *vc.titleLabel();
    EXPECT_EQ(title.stringValue, "Vanekey Agent needs these permissions to switch input sources for you");
    EXPECT_EQ(title.font, ui::Font::systemFont(15));
    EXPECT_FALSE(title.isEditable);
    EXPECT_FALSE(title.isSelectable);

    const auto& finder = *vc.showInFinderBtn();
    EXPECT_EQ(finder.kind(), ui::ButtonKind::image);
    EXPECT_FALSE(finder.isBordered);
    EXPECT_EQ(finder.toolTip, "Show in Finder");
    ASSERT_TRUE(finder.image);
    EXPECT_TRUE(finder.image->isTemplate);
    EXPECT_EQ(fs::path(finder.image->path).filename(), "search_finder@2x.png");
    // The contents are checked besides the path, so an image object that merely names its file
    // does not pass.
    EXPECT_TRUE(finder.image->contents);

    EXPECT_EQ(vc.lookBtn()->title, "How to Grant Permissions");
    // The accent colour marks this button alone. The checks on the other two expect no bezel
    // colour at all, not just a different one.
    EXPECT_EQ(vc.lookBtn()->bezelColor, ui::Color::named(ui::SystemColor::controlAccent));
    EXPECT_EQ(vc.quitBtn()->title, "Quit App");
    EXPECT_EQ(vc.skipBtn()->title, "Skip");
    EXPECT_FALSE(vc.quitBtn()->bezelColor);
    EXPECT_FALSE(vc.skipBtn()->bezelColor);

    const auto& box = *vc.box();
    EXPECT_EQ(box.boxType(), ui::BoxType::custom);
    EXPECT_EQ(box.titlePosition(), ui::TitlePosition::noTitle);
    EXPECT_EQ(box.cornerRadius, 15);
    EXPECT_EQ(box.borderWidth(), 0);
    EXPECT_EQ(box.contentViewMargins(), (Size{0, 0}));
}

struct LayoutCase {
    std::string name;
    std::vector<QXPermissionAuthType> kinds;
    // One gap plus a row and a gap for each model: 25 + n * 75. No rows give 25, one gives 100 and
    // three give 25 + 225 = 250.
    double boxHeight;
    // In all three cases this is the box height plus 180, for example 250 + 180 = 430 for three
    // rows.
    double windowHeight;
};

// The fixture brings the desktop and the test base class, and the parameter interface adds
// GetParam, which TEST_P needs.
class PermissionWindowLayout : public WindowFixture, public ::testing::WithParamInterface<LayoutCase> {};

// The window is made here step by step instead of through makeWindow, because its frame has to be
// read before the rows are assigned.
TEST_P(PermissionWindowLayout, PlacesEveryPartFromTheMeasuredSizes) {
    const auto& c = GetParam();
    controller = std::make_shared<QXPermissionWindowController>();
    auto& vc = *controller->permissionVC();
    auto& window = *controller->window();
    // Copied by value, so the later resize cannot change it. It supplies the bottom-left corner
    // that must stay where it is while the height changes.
    const Rect before = window.frame();
    std::vector<QXPermissionModelRef> models;
    for (auto kind : c.kinds) models.push_back(model(kind));
    vc.setAuthTypes(models);
    // Frames are compared only after the due work has run, since the assignment may leave the
    // layout pending.
    h.desktop.runDue();

    // The window keeps its bottom edge and width; its height follows the rows.
    EXPECT_EQ(window.frame(), makeRect(before.minX(), before.minY(), 600, c.windowHeight));
    // The height can be asked from the number of rows alone, without a window. It has to agree
    // with the height the real window received.
    EXPECT_EQ(QXPermissionViewController::windowHeight(c.kinds.size()), c.windowHeight);
    const auto& root = *vc.view();
    EXPECT_EQ(root.frame().size, (Size{600, c.windowHeight}));
    EXPECT_EQ(vc.effectView()->frame(), root.bounds());
    EXPECT_EQ(vc.showInFinderBtn()->frame(), makeRect(574, 8, 18, 18));

    Size title = measured(ui::ControlKind::textField, vc.titleLabel()->stringValue, 15, false);
    // Centred on x 300, the middle of the 600 points. Only the top at 60 is fixed; width and
    // height come from the measured text, and the box below moves down with a taller title.
    EXPECT_EQ(vc.titleLabel()->frame(), makeRect(300 - title.width / 2, 60, title.width, title.height));
    // The box has margins of 40 on both sides, which leaves 600 - 80 = 520. It starts 20 below the
    // title's measured bottom.
    const Rect box = makeRect(40, 60 + title.height + 20, 520, c.boxHeight);
    EXPECT_EQ(vc.box()->frame(), box);
    EXPECT_EQ(vc.box()->contentView()->frame(), makeRect(0, 0, 520, c.boxHeight));

    // Upward in the box: the first model is the top row, a gap below the box's top edge.
    auto rows = rowsOf(vc);
    ASSERT_EQ(rows.size(), c.kinds.size());
    const auto n = static_cast<double>(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i]->model(), models[i]);
        // Here y counts up from the box's lower edge, so the first model gets the largest value.
        // With three rows the first is at 25 + 2 * 75 = 175 and the last at 25. The first row's
        // top is then 175 + 50 = 225, which is 25 below the box's top edge at 250.
        double y = G + (n - 1 - static_cast<double>(i)) * (H + G);
        EXPECT_EQ(rows[i]->frame(), makeRect(30, y, 460, 50));
        // The root view is flipped, so after the conversion y counts downward and the order turns
        // round. The first of three rows, at 175 in the box, comes out 25 below the box's top, and
        // the last, at 25, comes out 175 below it.
        Rect inWindow = rows[i]->convertRect(rows[i]->bounds(), &root);
        EXPECT_EQ(inWindow.minY(), box.minY() + G + static_cast<double>(i) * (H + G));
    }

    Size look = pushButtonSize(vc.lookBtn()->title);
    Size quit = pushButtonSize(vc.quitBtn()->title);
    Size skip = pushButtonSize(vc.skipBtn()->title);
    // The buttons hang from the lower edge of the box, so they move down together as rows are
    // added.
    const double buttonsY = box.maxY() + 10;
    EXPECT_EQ(vc.lookBtn()->frame(), makeRect(40, buttonsY, look.width, look.height));
    EXPECT_EQ(vc.skipBtn()->frame(), makeRect(560 - skip.width, buttonsY, skip.width, skip.height));
    // Skip is placed against the right margin at 560 and Quit goes 10 to the left of it, so Quit's
    // position depends on Skip's measured width. The left button has no influence on either.
    EXPECT_EQ(vc.quitBtn()->frame(), makeRect(560 - skip.width - 10 - quit.width, buttonsY, quit.width, quit.height));
}

// The empty list is a case of its own: the box keeps a single gap of 25 and does not shrink to
// nothing. The names become part of the test names, so they must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(Rows, PermissionWindowLayout,
                         ::testing::Values(LayoutCase{"None", {}, 25, 205},
                                           LayoutCase{"One", {QXPermissionAuthType::accessibility}, 100, 280},
                                           LayoutCase{
                                               "Three",
                                               {QXPermissionAuthType::accessibility, QXPermissionAuthType::fullDisk,
                                                QXPermissionAuthType::screenCapture},
                                               250,
                                               430}),
                         [](const auto& info) { return info.param.name; });

TEST_F(PermissionWindow, AViewOutsideAWindowGetsItsRowsButResizesNoWindow) {
    // No window controller is involved here. Inside a window two rows would give a height of 25 +
    // 2 * 75 + 180 = 355. On its own the view keeps its initial 300, and its layout stays pending.
    QXPermissionViewController vc;
    vc.setAuthTypes({model(QXPermissionAuthType::accessibility), model(QXPermissionAuthType::fullDisk)});
    EXPECT_EQ(rowsOf(vc).size(), 2u);
    EXPECT_EQ(vc.view()->frame(), makeRect(0, 0, 600, 300));
    EXPECT_TRUE(vc.view()->needsLayout());
}

TEST_F(PermissionWindow, EveryAssignmentRebuildsTheRowsFromScratch) {
    auto& vc = makeWindow({model(QXPermissionAuthType::accessibility), model(QXPermissionAuthType::fullDisk)});
    // Holding the old rows keeps them alive after they leave the box, so their superview can be
    // asked for. It also means a new row cannot reuse an old one's address, which would make the
    // pointer comparison below meaningless.
    auto first = rowsOf(vc);
    vc.setAuthTypes({model(QXPermissionAuthType::screenCapture)});
    h.desktop.runDue();
    auto second = rowsOf(vc);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]->model()->authType, QXPermissionAuthType::screenCapture);
    for (const auto& old : first) {
        EXPECT_EQ(old->superview(), nullptr);
        EXPECT_NE(old, second[0]);
    }
    // Back to the height for one row: 25 + 75 + 180. With the two rows before, it was 355.
    EXPECT_EQ(controller->window()->frame().height(), 280);
}

// Rows.

TEST_F(PermissionWindow, ARowShowsItsIconNameAndNoteAndLaysThemOutInFiftyPoints) {
    // Access is withheld so that the row is in the state where its Authorize button is shown; a
    // granted row hides it.
    h.desktop.accessibility().setTrusted(false);
    auto& vc = makeWindow({model(QXPermissionAuthType::accessibility)});
    auto row = rowsOf(vc).at(0);
    std::vector<std::shared_ptr<ui::View>> parts{row->iconView(), row->checkButton(), row->infoLabel(),
                                                 row->authButton()};
    EXPECT_EQ(row->subviews(), parts);
    EXPECT_TRUE(row->isFlipped());

    ASSERT_TRUE(row->iconView()->image);
    EXPECT_EQ(fs::path(row->iconView()->image->path).filename(), "Accessbility@2x.png");
    EXPECT_EQ(row->iconView()->imageScaling, ui::ImageScaling::proportionallyUpOrDown);
    EXPECT_EQ(row->checkButton()->kind(), ui::ButtonKind::checkbox);
    EXPECT_EQ(row->checkButton()->title, "Accessibility");
    // The asterisk is added by the row and is not part of the model's description. The note's
    // width below is therefore measured with it included.
    EXPECT_EQ(row->infoLabel()->stringValue, "*" + kDesc);
    EXPECT_EQ(row->infoLabel()->font, ui::Font::systemFont(10));
    EXPECT_EQ(row->infoLabel()->textColor, ui::Color::named(ui::SystemColor::lightGray));
    EXPECT_EQ(row->authButton()->title, "Authorize");
    EXPECT_EQ(row->authButton()->bezelColor, ui::Color::named(ui::SystemColor::controlAccent));

    // The icon covers y 0 to 20, the checkbox is centred on 10, the note starts at 30 and the
    // Authorize button is centred on 25, flush with the right edge.
    EXPECT_EQ(row->iconView()->frame(), makeRect(0, 0, 20, 20));
    Size check = measured(ui::ControlKind::checkbox, "Accessibility", 13, false);
    EXPECT_EQ(row->checkButton()->frame(), makeRect(30, 10 - check.height / 2, check.width, check.height));
    Size note = measured(ui::ControlKind::textField, "*" + kDesc, 10, false);
    EXPECT_EQ(row->infoLabel()->frame(), makeRect(30, 30, note.width, note.height));
    Size authorize = pushButtonSize("Authorize");
    // The row is 460 wide and 50 high, so the button ends at x 460 and its middle lies at y 25,
    // whatever size its title gives it.
    EXPECT_EQ(row->authButton()->frame(),
              makeRect(460 - authorize.width, 25 - authorize.height / 2, authorize.width, authorize.height));
}

// The picture's layout: no two controls of the window share any area, with the notes as the
// agent has them and with a note as long as the Linux desktop's, in either language.
TEST_F(PermissionWindow, NoControlLiesOverAnother) {
    const std::string longNote =
        "Turn on accessibility: gsettings set org.gnome.desktop.interface toolkit-accessibility true";
    for (const std::string& note : {kDesc, longNote}) {
        SCOPED_TRACE(note);
        h.desktop.accessibility().setTrusted(false);
        auto& vc = makeWindow({model(QXPermissionAuthType::accessibility, note), model(QXPermissionAuthType::fullDisk),
                               model(QXPermissionAuthType::screenCapture)});
        EXPECT_EQ(testing_support::overlappingViews(*vc.view()), std::vector<std::string>{});
        for (const auto& row : rowsOf(vc)) {
            EXPECT_LE(row->infoLabel()->frame().maxX(), row->frame().width()) << "the note stays in its row";
        }
        controller->close();
        h.desktop.runDue();
    }
}

TEST_F(PermissionWindow, EachKindHasItsIconAndName) {
    struct Look {
        QXPermissionAuthType kind;
        std::string image;
        std::string name;
    };
    // Accessibility is left out because the test above covers it. These rows are in no box or
    // window, which shows that setting the model is enough to fill in icon, name and note.
    for (const auto& look : {Look{QXPermissionAuthType::fullDisk, "Folder@2x.png", "Full Disk Access"},
                             Look{QXPermissionAuthType::screenCapture, "ScreenRecording@2x.png", "Screen Recording"}}) {
        QXPermissionItem row;
        row.setModel(model(look.kind, ""));
        ASSERT_TRUE(row.iconView()->image) << look.name;
        EXPECT_EQ(fs::path(row.iconView()->image->path).filename(), look.image);
        EXPECT_EQ(row.checkButton()->title, look.name);
        EXPECT_EQ(row.infoLabel()->stringValue, "*") << "an empty description leaves the asterisk";
    }
}

TEST_F(PermissionWindow, AnAbsentModelChangesNothingAndNoneLeavesIconAndName) {
    QXPermissionItem row;
    EXPECT_FALSE(row.updateStatus()) << "a row without a model is not granted";
    auto accessibility = model(QXPermissionAuthType::accessibility);
    row.setModel(accessibility);
    // A null model is ignored and does not clear the row, so the earlier model and the texts taken
    // from it all remain. This differs from a model of kind `none`, which is accepted and shown
    // without icon or name.
    row.setModel(nullptr);
    EXPECT_EQ(row.model(), accessibility);
    EXPECT_EQ(row.checkButton()->title, "Accessibility");
    EXPECT_EQ(row.infoLabel()->stringValue, "*" + kDesc);

    auto none = std::make_shared<QXPermissionItem>();
    none->setModel(model(QXPermissionAuthType::none, "nothing"));
    EXPECT_FALSE(none->iconView()->image);
    EXPECT_EQ(none->checkButton()->title, "");
    EXPECT_EQ(none->infoLabel()->stringValue, "*nothing");
    // `none` needs nothing: shown as granted, like the manager's test of it, and leads nowhere.
    EXPECT_EQ(none->checkButton()->state, ui::ControlState::on);
    none->checkButton()->performClick();
    EXPECT_EQ(none->checkButton()->state, ui::ControlState::on);
    none->authButton()->performClick();
    h.desktop.runDue();
    // The whole list of effects is compared, so besides an opened pane, a screen capture request
    // would fail this too. The due work runs first so that a delayed effect is not missed.
    EXPECT_TRUE(h.desktop.effects().all().empty());
}

struct RowCase {
    std::string name;
    QXPermissionAuthType kind;
    // Prepares the simulated system before the window exists, so the row's first look at the
    // permission already finds this state.
    std::function<void(sim::Desktop&)> world;
    bool granted;
    // What a click on Authorize or the checkbox leads to.
    std::vector<std::string> opened;
    // Expected number for a single click, since the effects are cleared before each one.
    std::size_t captureRequests;
};

class PermissionRowClicks : public WindowFixture, public ::testing::WithParamInterface<RowCase> {};

TEST_P(PermissionRowClicks, ShowTheLiveStateAndLeadToTheSettings) {
    const auto& c = GetParam();
    // Has to come before makeWindow: the state is checked straight after the window is made,
    // without asking for a refresh.
    c.world(h.desktop);
    auto& vc = makeWindow({model(c.kind)});
    auto row = rowsOf(vc).at(0);
    const auto shown = c.granted ? ui::ControlState::on : ui::ControlState::off;
    EXPECT_EQ(row->checkButton()->state, shown);
    EXPECT_EQ(row->authButton()->isHidden, c.granted);
    // The return value reports the grant itself, so it must agree with what the checkbox and the
    // hidden button show.
    EXPECT_EQ(row->updateStatus(), c.granted);

    // The checkbox goes back to the live state and acts as Authorize; both lead to the pane.
    for (const auto& clicked : {row->checkButton(), row->authButton()}) {
        // Cleared for each control, so the second click is judged by its own effects. In the
        // granted cases the Authorize button is hidden, yet performClick still runs its action.
        h.desktop.effects().clear();
        clicked->performClick();
        h.desktop.runDue();
        // A click normally toggles a checkbox. The row has to undo that, because the mark shows
        // what the system grants and not what the user clicked.
        EXPECT_EQ(row->checkButton()->state, shown);
        EXPECT_EQ(effectsOf(EffectKind::urlOpened), c.opened);
        EXPECT_EQ(h.desktop.effects().count(EffectKind::screenCaptureRequested), c.captureRequests);
    }
}

// Full disk access counts as granted once the protected preferences file can be read; the
// untouched desktop stands for both it and screen recording being missing. A granted permission
// still leads to its pane, except for screen recording on the older system, where a click does
// nothing. Only a click for missing screen recording also asks the system for capture access.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PermissionRowClicks,
    ::testing::Values(
        RowCase{"AccessibilityMissing",
                QXPermissionAuthType::accessibility,
                [](sim::Desktop& d) { d.accessibility().setTrusted(false); },
                false,
                {kAccessibilityPane},
                0},
        RowCase{"AccessibilityGranted",
                QXPermissionAuthType::accessibility,
                [](sim::Desktop& d) { d.accessibility().setTrusted(true); },
                true,
                {kAccessibilityPane},
                0},
        RowCase{"FullDiskMissing", QXPermissionAuthType::fullDisk, [](sim::Desktop&) {}, false, {kFullDiskPane}, 0},
        RowCase{
            "FullDiskGranted",
            QXPermissionAuthType::fullDisk,
            [](sim::Desktop& d) { d.system().setReadable("/Library/Preferences/com.apple.TimeMachine.plist", true); },
            true,
            {kFullDiskPane},
            0},
        RowCase{"ScreenRecordingMissing",
                QXPermissionAuthType::screenCapture,
                [](sim::Desktop&) {},
                false,
                {kScreenCapturePane},
                1},
        RowCase{"ScreenRecordingBeforeCatalina",
                QXPermissionAuthType::screenCapture,
                [](sim::Desktop& d) {
                    // Before Catalina the system has no separate screen recording permission, so
                    // it counts as granted. There is no pane to open and no request to make.
                    d.system().setOperatingSystemVersion({10, 14, 6});
                },
                true,
                {},
                0}),
    [](const auto& info) { return info.param.name; });

TEST_F(PermissionWindow, ARefreshFollowsTheGrantAndReportsWhenEverythingIsGranted) {
    int passed = 0;
    auto& vc = makeWindow({model(QXPermissionAuthType::accessibility)});
    // Attached after the window is made, so the counter records just the refreshes requested
    // below.
    vc.allAuthPassedHandler = [&] { ++passed; };
    auto row = rowsOf(vc).at(0);
    // A fresh desktop does not trust the agent, so this refresh finds a missing permission and
    // must not call the handler.
    vc.updateAuthStatus();
    EXPECT_EQ(passed, 0);
    h.desktop.accessibility().setTrusted(true);
    vc.updateAuthStatus();
    EXPECT_EQ(passed, 1);
    EXPECT_EQ(row->checkButton()->state, ui::ControlState::on);
    EXPECT_TRUE(row->authButton()->isHidden);
    EXPECT_EQ(rowsOf(vc).at(0), row) << "a refresh rebuilds nothing";

    vc.setAuthTypes({});
    // The handler is called again although it has already run once, so whoever sets it must cope
    // with repeated calls. Assigning the empty list and refreshing add exactly one call together.
    vc.updateAuthStatus();
    EXPECT_EQ(passed, 2) << "no rows: everything is granted";
}

// The window's own buttons.

TEST_F(PermissionWindow, FinderRevealsTheAgentsBundle) {
    auto& vc = makeWindow({model(QXPermissionAuthType::accessibility)});
    vc.showInFinderBtn()->performClick();
    // Comparing with a list of one also checks that a single click reveals the bundle once.
    EXPECT_EQ(effectsOf(EffectKind::fileRevealed), std::vector<std::string>{VANEKEY_APP_DIR});
}

TEST_F(PermissionWindow, TheTutorialButtonIsThereOnlyWithAnAddressWhenItIsMade) {
    auto manager = QXPermissionManager::shared();
    const std::string link = "https://www.tarnwick.cn/vanekey/help/permissions";
    // Must be set before makeWindow, because the button's visibility is settled when it is made
    // and not updated later.
    manager->setTutorialLink(link);
    auto& withLink = makeWindow({model(QXPermissionAuthType::accessibility)});
    EXPECT_FALSE(withLink.lookBtn()->isHidden);
    withLink.lookBtn()->performClick();
    EXPECT_EQ(effectsOf(EffectKind::urlOpened), std::vector<std::string>{link});
    // Both frames are copied because the second makeWindow replaces the controller that owns these
    // buttons.
    const Rect quit = withLink.quitBtn()->frame();
    const Rect skip = withLink.skipBtn()->frame();

    // An address that is not a URL opens nothing.
    h.desktop.effects().clear();
    manager->setTutorialLink("not a link");
    // The method is called directly on the window made with the good address. That nothing opens
    // shows the address is read from the manager at the moment of use, unlike the button's
    // visibility.
    withLink.lookTutorialVideo();
    EXPECT_TRUE(effectsOf(EffectKind::urlOpened).empty());

    manager->setTutorialLink("");
    auto& without = makeWindow({model(QXPermissionAuthType::accessibility)});
    EXPECT_TRUE(without.lookBtn()->isHidden);
    manager->setTutorialLink(link);
    h.desktop.runDue();
    EXPECT_TRUE(without.lookBtn()->isHidden) << "decided when the button is made";
    // Hiding the left button must not shift the others: they are placed from the right edge, so
    // both keep the frames they had beside a visible one.
    EXPECT_EQ(without.quitBtn()->frame(), quit);
    EXPECT_EQ(without.skipBtn()->frame(), skip);
}

TEST(PermissionWindowQuit, EndsTheAgentWithOrWithoutAHandler) {
    for (bool withHandler : {false, true}) {
        SCOPED_TRACE(withHandler ? "with a handler" : "without a handler");
        // Each pass ends its agent, so each needs a desktop of its own. The window tests' fixture,
        // with one harness for the whole test, would not do.
        AgentHarness agent;
        agent.launchCompanion();
        agent.desktop.accessibility().setTrusted(true);
        agent.launchAgent();
        auto wc = std::make_shared<QXPermissionWindowController>();
        auto& vc = *wc->permissionVC();
        bool handlerRanWhileRunning = false;
        // The handler records whether the agent is still running at that moment. It becomes true
        // only if the handler is called before termination; without a handler it stays false, so
        // one comparison serves both passes.
        if (withHandler) vc.quitHandler = [&] { handlerRanWhileRunning = agent.desktop.isAgentRunning(); };
        vc.quitBtn()->performClick();
        EXPECT_TRUE(agent.desktop.hasAgentTerminated());
        EXPECT_EQ(handlerRanWhileRunning, withHandler) << "the handler runs first";
    }
}

TEST_F(PermissionWindow, SkipOnlyRunsItsHandler) {
    auto& vc = makeWindow({model(QXPermissionAuthType::accessibility)});
    // Removes what building and showing the window recorded, so the empty list below speaks only
    // of the click. That first click is made with no handler set and must do nothing.
    h.desktop.effects().clear();
    vc.skipBtn()->performClick();
    EXPECT_TRUE(controller->window()->isVisible());
    EXPECT_TRUE(h.desktop.effects().all().empty());
    int skipped = 0;
    vc.skipHandler = [&] { ++skipped; };
    vc.skipBtn()->performClick();
    EXPECT_EQ(skipped, 1);
    EXPECT_TRUE(controller->window()->isVisible()) << "closing is the manager's reaction";
}

TEST_F(PermissionWindow, TheBoxFollowsTheAppearanceWithoutRebuildingRows) {
    auto& vc = makeWindow({model(QXPermissionAuthType::accessibility)});
    auto row = rowsOf(vc).at(0);
    const auto& box = *vc.box();
    EXPECT_EQ(box.fillColor, ui::Color::withWhite(1.0, 0.4));
    // The rows must survive the change because the box only exchanges its fill; the pointer
    // comparison below would expose a rebuild.
    h.desktop.application().setAppearance(platform::Appearance::darkAqua);
    h.desktop.runDue();
    EXPECT_EQ(box.fillColor, ui::Color::withWhite(0.0, 0.15));
    EXPECT_EQ(rowsOf(vc).at(0), row);
    // A backend that mirrors the tree hears of the new fill: the shown window is redrawn.
    ASSERT_TRUE(controller->window()->isVisible());
    EXPECT_EQ(h.desktop.effects().count(EffectKind::windowRedrawn, "Vanekey Agent Permissions"), 1u);

    // What the screen shows follows: the box's middle is darker in the dark appearance.
    auto dark = sim::renderWindow(*controller->window(), platform::Appearance::darkAqua);
    h.desktop.application().setAppearance(platform::Appearance::aqua);
    h.desktop.runDue();
    EXPECT_EQ(box.fillColor, ui::Color::withWhite(1.0, 0.4));
    auto light = sim::renderWindow(*controller->window(), platform::Appearance::aqua);
    ASSERT_TRUE(dark && light);
    Rect boxInWindow = box.convertRect(box.bounds(), vc.view().get());
    // The point is 5 right of and 12 below the box's top-left corner. That is inside the rounded
    // corner, above the first row at 25 and left of the rows at 30, so it meets nothing but the
    // fill. The factor turns points into pixels.
    int x = static_cast<int>((boxInWindow.minX() + 5) * sim::kSnapshotScale);
    int y = static_cast<int>((boxInWindow.minY() + 12) * sim::kSnapshotScale);
    // The fills are greys, so one channel is enough. The margin of 60 demands a clear difference
    // between the two pictures.
    EXPECT_LT(dark->at(x, y).red + 60, light->at(x, y).red);

    // A box made while dark starts dark.
    h.desktop.application().setAppearance(platform::Appearance::darkAqua);
    h.desktop.runDue();
    // No change of appearance reaches this box after it is made, so it has to read the current one
    // while it is being constructed.
    EXPECT_EQ(QXPermissionBoxView().fillColor, ui::Color::withWhite(0.0, 0.15));
}

// The program's picture of the window.

struct ProgramRun {
    // Stays -1 if the program cannot be started or does not exit normally, for instance when a
    // signal ends it. Neither the expected 0 nor the expected 2 can be mistaken for that.
    int status = -1;
    std::string errors;
    std::string output;
};

// Starts the program, waits for it without a time limit and reads both streams back from files in
// the folder, which must exist. The files are truncated at each start, so a second run in the same
// folder sees only its own output.
ProgramRun runAgentProgram(const std::vector<std::string>& arguments, const fs::path& folder) {
    const fs::path out = folder / "stdout.txt";
    const fs::path err = folder / "stderr.txt";
    std::vector<std::string> all{VANEKEY_AGENT_EXECUTABLE};
    all.insert(all.end(), arguments.begin(), arguments.end());
    // These are pointers into the strings of `all`, so that vector must not change until the
    // program has been started. The closing null pointer is how posix_spawn finds the end of the
    // list.
    std::vector<char*> argv;
    argv.reserve(all.size() + 1);
    for (auto& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The redirections are carried out in the child, so the test's own streams stay as they are.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    ProgramRun run;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        // Read the status only for a normal exit, because WEXITSTATUS has no meaning after any
        // other end.
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.output = testing_support::readBytes(out);
    run.errors = testing_support::readBytes(err);
    return run;
}

TEST(PermissionWindowPicture, ShowsTheWindowAsTheAgentBringsItUp) {
    testing_support::ScratchFolder folder("permission-window");
    const fs::path png = folder.path() / "window.png";
    auto run =
        runAgentProgram({"--snapshot", png.string(), "--language", "zh-Hans", "--appearance", "dark"}, folder.path());
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.output, "snapshot of \"Vanekey 助手权限设置\" written to " + png.string() + "\n");
    auto picture = sim::readPicture(png);
    ASSERT_TRUE(picture);
    // Two pixels for each point: 600 * 2 = 1200 wide, and 280 * 2 = 560 high. That is the height
    // for one row, which is what the program shows when no permissions are named.
    EXPECT_EQ(picture->width(), 1200);
    EXPECT_EQ(picture->height(), 560);

    // Missing folders are made; names and appearance in any case, the user's language as the
    // agent falls back from it.
    const fs::path three = folder.path() / "made" / "three.png";
    // The blank after the first comma and the mixed capitals are deliberate: the list has to be
    // understood despite them.
    run = runAgentProgram({"--snapshot", three.string(), "--permissions", "accessibility, Full-Disk,screen-recording",
                           "--language", "zh-Hans-CN", "--appearance", "Light"},
                          folder.path());
    ASSERT_EQ(run.status, 0) << run.errors;
    picture = sim::readPicture(three);
    ASSERT_TRUE(picture);
    // Three rows give 430 points, hence 860 pixels, so all three names were recognised.
    EXPECT_EQ(picture->height(), 860);
}

struct BadSnapshotCase {
    std::string name;
    std::vector<std::string> arguments;  // "DIR" is the scratch folder
    // A part of the expected error text. It is searched for anywhere in the error stream, so the
    // wording around it may change.
    std::string message;
};

class PermissionWindowPictureInput : public ::testing::TestWithParam<BadSnapshotCase> {};

TEST_P(PermissionWindowPictureInput, IsRefusedWithAClearMessageAndStatusTwo) {
    const auto& c = GetParam();
    testing_support::ScratchFolder folder("permission-window");
    std::vector<std::string> arguments;
    for (std::string argument : c.arguments) {
        // Only the first occurrence in each argument is replaced, which is enough for these cases.
        // The loop works on copies because the parameters themselves are constant.
        if (auto at = argument.find("DIR"); at != std::string::npos) argument.replace(at, 3, folder.path().string());
        arguments.push_back(argument);
    }
    auto run = runAgentProgram(arguments, folder.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
    EXPECT_FALSE(fs::exists(folder.path() / "w.png")) << "nothing is written";
}

// Each case breaks one rule of the command line. An empty list of permissions is refused and not
// taken as a window without rows, and a path ending in a slash fails like a wrong extension, since
// it has no file name.
INSTANTIATE_TEST_SUITE_P(
    Inputs, PermissionWindowPictureInput,
    ::testing::Values(
        BadSnapshotCase{"NotAPng", {"--snapshot", "DIR/w.jpg"}, "expected a file name ending in .png"},
        BadSnapshotCase{"UnknownLanguage",
                        {"--snapshot", "DIR/w.png", "--language", "fr"},
                        "no texts in \"fr\"; it has: en, zh-Hans"},
        BadSnapshotCase{"UnknownAppearance", {"--snapshot", "DIR/w.png", "--appearance", "blue"}, "light or dark"},
        BadSnapshotCase{"UnknownPermission",
                        {"--snapshot", "DIR/w.png", "--permissions", "accessibility,camera"},
                        "\"camera\" is not a permission"},
        BadSnapshotCase{"PermissionTwice",
                        {"--snapshot", "DIR/w.png", "--permissions", "full-disk,full-disk"},
                        "\"full-disk\" is named twice"},
        BadSnapshotCase{"EmptyList", {"--snapshot", "DIR/w.png", "--permissions", ""}, "comma-separated list"},
        BadSnapshotCase{"AFolderAtTheName", {"--snapshot", "DIR/"}, "expected a file name ending in .png"},
        BadSnapshotCase{"LanguageWithoutSnapshot", {"--language", "en"}, "requires --snapshot"},
        BadSnapshotCase{"SnapshotWithScenario",
                        {"--snapshot", "DIR/w.png", "--scenario", VANEKEY_EXAMPLES_DIR "/tour.scenario"},
                        "excludes"}),
    [](const auto& info) { return info.param.name; });

}  // namespace

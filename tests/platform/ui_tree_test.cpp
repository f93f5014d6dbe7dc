// The retained view tree: subviews, layout passes, sizes measured by the backend, window and box
// geometry, coordinate conversion and the main-queue checks, against a fake UI backend.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Backend.h"
#include "Platform/UI/Box.h"
#include "Platform/UI/Button.h"
#include "Platform/UI/ImageView.h"
#include "Platform/UI/TextField.h"
#include "Platform/UI/UIBackend.h"
#include "Platform/UI/View.h"
#include "Platform/UI/ViewController.h"
#include "Platform/UI/VisualEffectView.h"
#include "Platform/UI/Window.h"

namespace {

using platform::makeRect;
using platform::Point;
using platform::Rect;
using platform::Size;
using namespace platform::ui;

// What the fake was asked to measure, kept beyond the call.
struct Measured {
    ControlKind kind = ControlKind::textField;
    // An owned copy, since the record is read after the measuring call has returned.
    std::string text;
    Font font;
    std::optional<Size> imageSize;
    bool isBordered = false;
    // Compares every field, so a test can state the whole expected request as one value.
    bool operator==(const Measured&) const = default;
};

// Installs itself as the only backend family for its lifetime.
class FakeUIBackend : public UIBackend {
public:
    // Members are initialised in the order they are declared, so the backend is filled in before
    // it is installed. Destruction goes the other way and takes the installation down first.
    // Swapping the two declarations would break both.
    FakeUIBackend() : backend_{.ui = this}, installation_(backend_) {}

    // Counts the calls and doesn't look at the thread: the tests ask whether an operation makes
    // the check, not how it turns out.
    void requireMainQueue(std::string_view) override { ++mainQueueChecks; }
    // Records the request and answers with the size the test has set, whatever the control or its
    // text. A test that depends on a measure sets that size beforehand.
    Size fittingSize(const ControlContent& content) override {
        measured.push_back(
            Measured{content.kind, std::string(content.text), content.font, content.imageSize, content.isBordered});
        return fitting;
    }
    // The same height for any style. It is the 28 in the 328-point window further down.
    double titleBarHeight(std::uint64_t) override { return 28; }
    std::optional<Rect> mainScreenVisibleFrame() override { return makeRect(0, 0, 1440, 900); }
    std::optional<Image> loadImage(std::string_view) override { return std::nullopt; }
    // Counts the request and runs no layout, so a pass happens when a test calls for it and its
    // log can be read step by step.
    void windowNeedsLayout(Window&) override { ++layoutRequests; }
    // Showing, closing and title changes go into one list, which therefore also tells their order.
    void windowDidOrderFront(Window&) override { windowEvents.push_back("front"); }
    void windowDidClose(Window&) override { windowEvents.push_back("close"); }
    // The pointers are kept for comparing identity and are not dereferenced.
    void viewNeedsDisplay(View& view) override { displayRequests.push_back(&view); }
    void windowTitleDidChange(Window&) override { windowEvents.push_back("title"); }

    int mainQueueChecks = 0;
    Size fitting{50, 20};
    std::vector<Measured> measured;
    int layoutRequests = 0;
    std::vector<std::string> windowEvents;
    std::vector<const View*> displayRequests;

private:
    platform::Backend backend_;
    platform::ScopedBackend installation_;
};

// Records its layout passes into a shared log.
class LoggingView : public View {
public:
    // The log is held by reference and has to outlive the view; the tests pass the fixture's.
    LoggingView(std::string name, std::vector<std::string>& log, Rect frame = {})
        : View(frame), name_(std::move(name)), log_(log) {}
    // Called at the end of the layout, after the entry is logged. Tests use it to resize or mark
    // views in the middle of a pass.
    std::function<void()> onLayout;

protected:
    void layout() override {
        View::layout();
        log_.push_back(name_ + ".layout");
        if (onLayout) onLayout();
    }

private:
    std::string name_;
    std::vector<std::string>& log_;
};

// Measures y downwards from its top edge, while a plain view measures it upwards from the bottom.
class FlippedView : public View {
public:
    using View::View;
    bool isFlipped() const override { return true; }
};

class LoggingController : public ViewController {
public:
    explicit LoggingController(std::vector<std::string>& log, Rect rootFrame = makeRect(0, 0, 600, 300))
        : log_(log), rootFrame_(rootFrame) {}
    // Creates the root at the given frame. A window that takes this controller gets its content
    // size from it.
    void loadView() override { setView(std::make_shared<LoggingView>("root", log_, rootFrame_)); }
    void viewWillLayout() override { log_.push_back("controller.willLayout"); }
    void viewDidLayout() override { log_.push_back("controller.didLayout"); }

private:
    std::vector<std::string>& log_;
    Rect rootFrame_;
};

// Without the resizable flag, which is why the zoom button is disabled below. With a full-size
// content view the content reaches under the title bar, so window and content have the same size.
constexpr std::uint64_t kPermissionStyle =
    WindowStyle::titled | WindowStyle::closable | WindowStyle::miniaturizable | WindowStyle::fullSizeContentView;

class UITreeTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last. The backend is installed before a test's body creates
    // its first view and stays until the views local to that body are gone.
    FakeUIBackend ui;
    std::vector<std::string> log;
};

TEST_F(UITreeTest, SubviewsKeepOrderAndRemovalLetsGo) {
    auto window = std::make_shared<Window>(makeRect(0, 0, 100, 100), 0, BackingStore::buffered, true);
    auto parent = window->contentView();
    auto a = std::make_shared<View>();
    auto b = std::make_shared<View>();
    auto c = std::make_shared<View>();
    for (const auto& v : {a, b, c}) ASSERT_TRUE(parent->addSubview(v));
    EXPECT_EQ(parent->subviews(), (std::vector<std::shared_ptr<View>>{a, b, c}));
    EXPECT_EQ(c->superview(), parent.get());
    // The parent is a window's content view, so a subview gets the window along with its
    // superview.
    EXPECT_EQ(c->window(), window.get());

    // Adding a subview again brings it to the front.
    parent->addSubview(a);
    EXPECT_EQ(parent->subviews(), (std::vector<std::shared_ptr<View>>{b, c, a}));

    // The test still owns this view, so it outlives its removal and its cleared links can be read.
    b->removeFromSuperview();
    EXPECT_EQ(parent->subviews(), (std::vector<std::shared_ptr<View>>{c, a}));
    EXPECT_EQ(b->superview(), nullptr);
    EXPECT_EQ(b->window(), nullptr);

    // A view moves: its former superview loses it, and it leaves the window with its subtree.
    auto other = std::make_shared<View>();
    auto grandchild = std::make_shared<View>();
    c->addSubview(grandchild);
    // The new superview is in no window. The grandchild was not touched itself, so its missing
    // window shows that the change goes down the whole subtree.
    other->addSubview(c);
    EXPECT_EQ(parent->subviews(), (std::vector<std::shared_ptr<View>>{a}));
    EXPECT_EQ(c->superview(), other.get());
    EXPECT_EQ(grandchild->window(), nullptr);

    // No cycles.
    EXPECT_FALSE(a->addSubview(parent));
    // A view can't be its own subview either, and null is refused as well. Each refusal returns
    // false and leaves the tree as it was.
    EXPECT_FALSE(parent->addSubview(parent));
    EXPECT_FALSE(parent->addSubview(nullptr));
    EXPECT_EQ(parent->subviews().size(), 1u);

    // A view that only its superview holds can remove itself, and is gone afterwards. Allocated
    // apart from its control block, so that the sanitizers see any use after the removal.
    std::weak_ptr<View> held;
    {
        std::shared_ptr<View> temporary(new View());
        held = temporary;
        // The pointer is moved in, so from here on the parent is the sole owner.
        parent->addSubview(std::move(temporary));
    }
    // The pointer that lock() returns dies with this statement, so the raw pointer adds no owner.
    // The next line then destroys the view while its own member function is still running.
    View* raw = held.lock().get();
    raw->removeFromSuperview();
    EXPECT_TRUE(held.expired());

    parent->removeAllSubviews();
    EXPECT_TRUE(parent->subviews().empty());
    EXPECT_EQ(a->superview(), nullptr);
    EXPECT_EQ(a->window(), nullptr);
}

TEST_F(UITreeTest, NeedsLayoutRunsTheHookOncePerPass) {
    auto view = std::make_shared<LoggingView>("view", log);
    // A new view was never laid out.
    view->layoutSubtreeIfNeeded();
    // The first call cleared the mark, so this one must not run the hook again.
    view->layoutSubtreeIfNeeded();
    EXPECT_EQ(log, std::vector<std::string>{"view.layout"});

    log.clear();
    view->setNeedsLayout();
    // Two marks before a pass still make one layout.
    view->setNeedsLayout();
    view->setFrameOrigin(Point{5, 5});  // a move alone needs no layout
    view->layoutSubtreeIfNeeded();
    EXPECT_EQ(log, std::vector<std::string>{"view.layout"});

    log.clear();
    // A change of size marks the view by itself, without setNeedsLayout.
    view->setFrameSize(Size{10, 10});
    EXPECT_TRUE(view->needsLayout());
    view->layoutSubtreeIfNeeded();
    EXPECT_EQ(log, std::vector<std::string>{"view.layout"});
}

TEST_F(UITreeTest, WindowLayoutPassRunsControllerHooksAndResizedSubviews) {
    auto controller = std::make_shared<LoggingController>(log);
    auto window = std::make_shared<Window>(Rect{}, kPermissionStyle, BackingStore::buffered, true);
    window->setContentViewController(controller);
    auto child = std::make_shared<LoggingView>("child", log);
    controller->view()->addSubview(child);
    // Works off the marks that new views start with, so that the log below shows what the test
    // itself causes.
    window->layoutIfNeeded();

    // The parent's layout resizes the child, which is laid out in the same pass.
    log.clear();
    // The controller hands out its view as a plain View. The cast holds because loadView made a
    // LoggingView.
    static_cast<LoggingView&>(*controller->view()).onLayout = [&] { child->setFrameSize(Size{40, 40}); };
    int requestsBefore = ui.layoutRequests;
    controller->view()->setNeedsLayout();
    controller->view()->setNeedsLayout();
    EXPECT_EQ(ui.layoutRequests, requestsBefore + 1);  // one request until the pass runs
    window->layoutIfNeeded();
    // The pass goes from parent to child, so the child's new size is in place before its turn
    // comes. The controller's hooks surround the layout of its own view and not that of the child.
    EXPECT_EQ(log, (std::vector<std::string>{"controller.willLayout", "root.layout", "controller.didLayout",
                                             "child.layout"}));
    EXPECT_FALSE(window->contentView()->subtreeNeedsLayout());
    // The resize in the middle of the pass asked for nothing more, because the child was still to
    // be visited.
    EXPECT_EQ(ui.layoutRequests, requestsBefore + 1);

    // A layout that marks an already visited view asks for the next pass.
    log.clear();
    // The root's turn is over when the child is laid out, so this mark comes too late for the
    // running pass.
    child->onLayout = [&] { controller->view()->setNeedsLayout(); };
    child->setNeedsLayout();
    window->layoutIfNeeded();
    EXPECT_EQ(log, std::vector<std::string>{"child.layout"});
    // Three since the count was taken: one for the root's two marks, one for the child's mark, and
    // one for the root marked during the pass.
    EXPECT_EQ(ui.layoutRequests, requestsBefore + 3);
}

TEST_F(UITreeTest, SizeToFitTakesTheBackendsMeasureAndKeepsTheOrigin) {
    struct Case {
        const char* name;
        // A function, so that each control is built inside the loop, under the trace that names
        // its case.
        std::function<std::shared_ptr<Control>()> make;
        Measured expected;
    };
    const Case cases[] = {
        {"label",
         [] { return TextField::label("Permission"); },
         {ControlKind::textField, "Permission", Font::systemFont(13), std::nullopt, false}},
        {"small label",
         [] {
             auto label = TextField::label("*note");
             label->setFont(Font::systemFont(10));
             return label;
         },
         {ControlKind::textField, "*note", Font::systemFont(10), std::nullopt, false}},
        {"push button",
         [] { return Button::push("Quit App", nullptr); },
         {ControlKind::pushButton, "Quit App", Font::systemFont(13), std::nullopt, true}},
        {"checkbox",
         [] { return Button::checkbox("Accessibility", nullptr); },
         {ControlKind::checkbox, "Accessibility", Font::systemFont(13), std::nullopt, false}},
        {"borderless image button",
         [] {
             Image image;
             image.size = Size{18, 18};
             auto button = Button::withImage(image, nullptr);
             button->setBordered(false);
             return button;
         },
         {ControlKind::imageButton, "", Font::systemFont(13), Size{18, 18}, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto control = c.make();
        // The 1 by 1 size has to be replaced and the origin at 30, 40 kept, so the final frame
        // tells the two apart.
        control->setFrame(makeRect(30, 40, 1, 1));
        ui.fitting = Size{123, 17};
        // Cleared just before the call, so anything measured while the control was set up doesn't
        // count: sizeToFit must ask exactly once.
        ui.measured.clear();
        control->sizeToFit();
        ASSERT_EQ(ui.measured.size(), 1u);
        EXPECT_EQ(ui.measured[0], c.expected);
        EXPECT_EQ(control->frame(), makeRect(30, 40, 123, 17));
    }
}

TEST_F(UITreeTest, WindowTakesItsSizeFromTheContentViewControllerAndKeepsTheBottomEdge) {
    auto controller = std::make_shared<LoggingController>(log);
    auto window = std::make_shared<Window>(Rect{}, kPermissionStyle, BackingStore::buffered, true);
    window->setContentViewController(controller);
    // The window was created with an empty rectangle, so its size can come from nothing but the
    // controller's root view.
    EXPECT_EQ(window->frame().size, (Size{600, 300}));
    EXPECT_EQ(window->contentView(), controller->view());
    EXPECT_EQ(controller->view()->window(), window.get());
    EXPECT_EQ(controller->view()->frame(), makeRect(0, 0, 600, 300));

    window->center();
    // (1440 - 600) / 2 = 420 on the fake's screen. For y the exact middle would be 300, and since
    // y points up, a larger value is higher.
    EXPECT_EQ(window->frame().origin.x, 420);
    EXPECT_GT(window->frame().origin.y, (900 - 300) / 2);  // somewhat above the middle

    // Keeping the origin keeps the bottom edge; display lays the views out before returning.
    window->setFrame(makeRect(100, 200, 600, 300), false);
    // Finishes the pending layout, so that the log shows just what the next change of frame
    // brings.
    window->layoutIfNeeded();
    log.clear();
    // With display on, the layout runs inside this call, and no layoutIfNeeded follows. The top
    // edge moves to 200 + 355 = 555.
    window->setFrame(makeRect(100, 200, 600, 355), true);
    EXPECT_EQ(window->frame().minY(), 200);
    EXPECT_EQ(window->frame().maxY(), 555);
    EXPECT_EQ(controller->view()->frame(), makeRect(0, 0, 600, 355));
    EXPECT_EQ(log, (std::vector<std::string>{"controller.willLayout", "root.layout", "controller.didLayout"}));

    // Without a full-size content view the title bar sits above the content.
    auto plain = std::make_shared<Window>(Rect{}, WindowStyle::titled, BackingStore::buffered, true);
    plain->setContentViewController(std::make_shared<LoggingController>(log));
    // The 300 points of content plus the 28 of the title bar. The content keeps its origin at 0,
    // 0, as the bar is above it.
    EXPECT_EQ(plain->frame().size, (Size{600, 328}));
    EXPECT_EQ(plain->contentView()->frame(), makeRect(0, 0, 600, 300));

    // Standard buttons exist with a title bar, enabled by the style.
    ASSERT_NE(window->standardWindowButton(WindowButton::zoom), nullptr);
    // The button exists even though the style doesn't allow zooming: the title bar decides whether
    // there is a button, the style whether it is enabled.
    EXPECT_FALSE(window->standardWindowButton(WindowButton::zoom)->isEnabled);
    EXPECT_TRUE(window->standardWindowButton(WindowButton::close)->isEnabled);
    auto untitled = std::make_shared<Window>(Rect{}, 0, BackingStore::buffered, true);
    EXPECT_EQ(untitled->standardWindowButton(WindowButton::close), nullptr);

    // Showing lays out pending views first; closing keeps the window.
    log.clear();
    controller->view()->setNeedsLayout();
    window->orderFrontRegardless();
    EXPECT_TRUE(window->isVisible());
    // The controller's two hooks and the root's layout, run by the showing itself.
    EXPECT_EQ(log.size(), 3u);
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(ui.windowEvents, (std::vector<std::string>{"front", "close"}));
}

TEST_F(UITreeTest, BoxContentViewFillsTheBoxWithZeroMargins) {
    auto box = std::make_shared<Box>(makeRect(40, 100, 520, 100));
    // Each of these four settings removes something that would inset the content: the standard
    // look, the title, the border and the margins.
    box->setBoxType(BoxType::custom);
    box->setTitlePosition(TitlePosition::noTitle);
    box->setBorderWidth(0);
    box->setContentViewMargins(Size{0, 0});
    const auto& content = box->contentView();
    EXPECT_EQ(content->superview(), box.get());
    EXPECT_FALSE(content->isFlipped());
    EXPECT_EQ(content->frame(), makeRect(0, 0, 520, 100));

    // The content view follows the box's size at once, before any layout pass.
    box->setFrame(makeRect(40, 100, 520, 250));
    // Read straight after the change of frame, with no layout call in between.
    EXPECT_EQ(content->frame(), makeRect(0, 0, 520, 250));

    // The platform's default box: a 1-point border, 5-point margins and a title on top.
    ui.fitting = Size{30, 14};
    // The title is measured by the backend, so the fake's size is set before the box is made.
    auto plain = std::make_shared<Box>(makeRect(0, 0, 520, 100));
    // Border and margin make 6 on each side, so the width is 520 - 12 = 508. The title takes 14
    // more from the height, leaving 74. It is at the top and y points up, so the origin stays at
    // 6.
    EXPECT_EQ(plain->contentView()->frame(), makeRect(6, 6, 508, 100 - 6 - 14 - 6));
}

TEST_F(UITreeTest, ConvertRectTurnsTheAxisAtFlippedViews) {
    auto window = std::make_shared<Window>(makeRect(0, 0, 600, 300), kPermissionStyle, BackingStore::buffered, true);
    auto root = std::make_shared<FlippedView>();
    window->setContentView(root);
    EXPECT_EQ(root->frame(), makeRect(0, 0, 600, 300));  // the content view fills the window
    auto child = std::make_shared<View>(makeRect(10, 20, 30, 40));
    root->addSubview(child);
    // Null stands for the window's coordinates. In the flipped root the child spans 20 to 60 from
    // the top, so its lower edge is 300 - 60 = 240 from the bottom.
    EXPECT_EQ(child->convertRect(child->bounds(), nullptr), makeRect(10, 240, 30, 40));

    // A row in a box's content view (y up) inside the flipped root.
    auto box = std::make_shared<Box>(makeRect(40, 100, 520, 100));
    box->setBoxType(BoxType::custom);
    box->setTitlePosition(TitlePosition::noTitle);
    box->setBorderWidth(0);
    box->setContentViewMargins(Size{0, 0});
    root->addSubview(box);
    auto row = std::make_shared<FlippedView>(makeRect(30, 25, 460, 50));
    box->contentView()->addSubview(row);
    Rect inWindow = row->convertRect(makeRect(0, 0, 20, 20), nullptr);
    // The box's lower edge is 300 - 200 = 100 above the window's. The row's top is at 25 + 50 = 75
    // in the box, and the square hangs 20 down from it, to 55. That gives y = 155, and x = 40 + 30
    // = 70.
    EXPECT_EQ(inWindow, makeRect(70, 100 + 25 + 50 - 20, 20, 20));
    // There and back again: in the root the square is at 70, 125, and converting that back must
    // give the starting rectangle.
    EXPECT_EQ(root->convertRect(row->convertRect(makeRect(0, 0, 20, 20), root.get()), row.get()),
              makeRect(0, 0, 20, 20));
}

TEST_F(UITreeTest, ClicksFlipCheckboxesAndRunTheAction) {
    std::vector<ControlState> seen;
    auto checkbox = Button::checkbox("Accessibility", nullptr);
    // The action notes the state it finds, which shows that the flip comes before the action. The
    // checkbox is captured by reference, since a copied shared pointer would make the button own
    // itself.
    checkbox->action = [&] { seen.push_back(checkbox->state); };
    checkbox->performClick();
    checkbox->performClick();
    EXPECT_EQ(seen, (std::vector<ControlState>{ControlState::on, ControlState::off}));

    checkbox->setState(ControlState::mixed);
    checkbox->performClick();
    // From mixed a click goes to on, not to off.
    EXPECT_EQ(checkbox->state, ControlState::on);

    checkbox->setEnabled(false);
    checkbox->performClick();
    // Three actions for the three clicks so far. The click on the disabled checkbox neither ran
    // the action nor changed the state.
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(checkbox->state, ControlState::on);

    // The action may drop the last owner of its button.
    auto parent = std::make_shared<View>();
    std::weak_ptr<Button> held;
    {
        auto push = Button::push("Skip", nullptr);
        // A raw pointer, because a shared one inside the button's own action would keep the button
        // alive after its removal.
        push->action = [raw = push.get()] { raw->removeFromSuperview(); };
        held = push;
        parent->addSubview(std::move(push));
    }
    // The locked pointer lasts until the end of this statement. By then the action has taken the
    // button out of its parent, so nothing owns it any more.
    held.lock()->performClick();
    EXPECT_TRUE(held.expired());
    EXPECT_TRUE(parent->subviews().empty());
}

TEST_F(UITreeTest, EveryChangeOfWhatAViewDrawsTellsTheBackendAndNoChangeDoesNot) {
    auto button = Button::push("Skip", nullptr);
    auto label = TextField::label("Title");
    auto box = std::make_shared<Box>();
    auto image = std::make_shared<ImageView>();
    auto effect = std::make_shared<VisualEffectView>();
    const Color accent = Color::named(SystemColor::controlAccent);
    const Image picture{"/icon.png", Size{32, 32}, false, nullptr};
    struct Change {
        const char* name;
        View* view;
        std::function<void()> set;
    };
    // The order counts: the views are shared and each change stays in place for the entries after
    // it. The last entry, for example, can switch the button off because an earlier one switched
    // it on.
    const std::vector<Change> changes{
        {"hidden", button.get(), [&] { button->setHidden(true); }},
        {"tooltip", button.get(), [&] { button->setToolTip("Show in Finder"); }},
        {"font", label.get(), [&] { label->setFont(Font::systemFont(10)); }},
        {"enabled", button.get(), [&] { button->setEnabled(false); }},
        {"button title", button.get(), [&] { button->setTitle("Quit App"); }},
        {"button image", button.get(), [&] { button->setImage(picture); }},
        {"button state", button.get(), [&] { button->setState(ControlState::on); }},
        {"bezel colour", button.get(), [&] { button->setBezelColor(accent); }},
        {"bordered", button.get(), [&] { button->setBordered(false); }},
        {"string value", label.get(), [&] { label->setStringValue("*Needed"); }},
        {"text colour", label.get(), [&] { label->setTextColor(accent); }},
        {"bezeled", label.get(), [&] { label->setBezeled(true); }},
        {"draws background", label.get(), [&] { label->setDrawsBackground(true); }},
        {"box fill", box.get(), [&] { box->setFillColor(accent); }},
        {"box corner radius", box.get(), [&] { box->setCornerRadius(8); }},
        {"box title", box.get(), [&] { box->setTitle("Permissions"); }},
        {"image", image.get(), [&] { image->setImage(picture); }},
        {"image scaling", image.get(), [&] { image->setImageScaling(ImageScaling::none); }},
        {"material", effect.get(), [&] { effect->setMaterial(VisualEffectMaterial::hudWindow); }},
        {"blending", effect.get(), [&] { effect->setBlendingMode(BlendingMode::withinWindow); }},
        {"effect state", effect.get(), [&] { effect->setState(VisualEffectState::active); }},
        {"button state back", button.get(), [&] { button->setState(ControlState::off); }},
    };
    for (const auto& change : changes) {
        // Drops the requests made while the views were created or by the entry before.
        ui.displayRequests.clear();
        change.set();
        // Exactly one request, for the changed view and no other. A setter that told the backend
        // twice would fail too.
        EXPECT_EQ(ui.displayRequests, (std::vector<const View*>{change.view})) << change.name;
        ui.displayRequests.clear();
        change.set();
        EXPECT_TRUE(ui.displayRequests.empty()) << change.name << ": set again to the same value";
    }

    auto window = std::make_shared<Window>(Rect{}, kPermissionStyle, BackingStore::buffered, true);
    window->setTitle("Vanekey");
    // The same title again must cause no second event.
    window->setTitle("Vanekey");
    EXPECT_EQ(ui.windowEvents, (std::vector<std::string>{"title"}));
}

TEST_F(UITreeTest, TreeAndWindowOperationsCheckTheMainQueue) {
    auto window = std::make_shared<Window>(Rect{}, kPermissionStyle, BackingStore::buffered, true);
    auto view = std::make_shared<View>();
    auto label = TextField::label("Title");
    auto button = Button::push("Skip", nullptr);
    // The operations run in this order on the same objects: the view is added to the window,
    // changed and laid out there, and then removed.
    const std::pair<const char*, std::function<void()>> operations[] = {
        {"addSubview", [&] { window->contentView()->addSubview(view); }},
        {"setFrame", [&] { view->setFrame(makeRect(1, 2, 3, 4)); }},
        {"setNeedsLayout", [&] { view->setNeedsLayout(); }},
        {"layoutSubtreeIfNeeded", [&] { view->layoutSubtreeIfNeeded(); }},
        {"removeFromSuperview", [&] { view->removeFromSuperview(); }},
        {"sizeToFit", [&] { label->sizeToFit(); }},
        {"performClick", [&] { button->performClick(); }},
        {"window setFrame", [&] { window->setFrame(makeRect(0, 0, 10, 10), true); }},
        {"orderFrontRegardless", [&] { window->orderFrontRegardless(); }},
        {"close", [&] { window->close(); }},
        {"new window", [&] { Window(Rect{}, 0, BackingStore::buffered, true); }},
    };
    for (const auto& [name, run] : operations) {
        int before = ui.mainQueueChecks;
        run();
        // More than before, not a fixed number, because one operation may call others that make
        // the check as well.
        EXPECT_GT(ui.mainQueueChecks, before) << name;
    }
}

}  // namespace

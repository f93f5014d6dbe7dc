// The promises of input sources, accessibility trust and event taps: an enabled source can be
// listed, selected and read back; a tap and attribute answers need trust.
#include <optional>
#include <string>

#include "Platform/Accessibility.h"
#include "Platform/Events.h"
#include "Platform/InputSources.h"
#include "contract/ContractTest.h"

namespace contract {
namespace {

using InputAndTrustContract = ContractTest;

constexpr std::string_view kIdentifierProperty = "TISPropertyInputSourceID";

// A null source, a missing property and a value that isn't a string all give nullopt. Compared
// with an expected identifier that is simply unequal, so the test reports a mismatch and doesn't
// dereference nothing.
std::optional<std::string> identifierOf(const platform::InputSourceRef& source) {
    if (!source) return std::nullopt;
    auto value = platform::inputSources().property(source, kIdentifierProperty);
    if (!value || !value->asString()) return std::nullopt;
    return std::string(*value->asString());
}

// Hands each event back unchanged. The tests need a callback to pass when they ask for a tap, and
// none of them sends an event through it.
platform::TapEventRef passOn(platform::TapProxy, std::uint32_t, const platform::TapEventRef& event, void*) {
    return event;
}

TEST_F(InputAndTrustContract, AnEnabledSourceCanBeListedSelectedAndReadBack) {
    // The plain US layout: ABC on a Mac unless the user removed it (the simulated desktop
    // installs it), xkb:us::eng under IBus, keyboard-us under fcitx5.
    auto& sources = platform::inputSources();
    const std::string kABC = sources.plainLayoutID();
    machine->installInputSource(kABC, "ABC");
    auto list =
        sources.inputSourceList(platform::Dictionary{{std::string(kIdentifierProperty), platform::Value(kABC)}}, false);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(identifierOf(list->front()), kABC);
    EXPECT_EQ(sources.selectInputSource(list->front()), 0);
    EXPECT_TRUE(eventually([&] { return identifierOf(sources.currentKeyboardInputSource()) == kABC; }));
}

TEST_F(InputAndTrustContract, AListForAnIdentifierNoSourceHasIsEmpty) {
    auto list = platform::inputSources().inputSourceList(
        platform::Dictionary{{std::string(kIdentifierProperty), platform::Value("com.example.no-such-source")}}, false);
    // No match must give an empty list, not a null one. The null check comes first because the
    // next line dereferences the list.
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
}

TEST_F(InputAndTrustContract, WithoutTrustNoTapIsMadeAndNoAttributeIsAnswered) {
    if (!machine->setAccessibilityTrust(false)) {
        GTEST_SKIP() << "trust is withdrawn by a person on this machine (and on X11 a tap needs none)";
    }
    auto& accessibility = platform::accessibility();
    EXPECT_FALSE(accessibility.isProcessTrusted());
    EXPECT_FALSE(platform::events().createEventTap(0, 0, 0, 3072, &passOn, nullptr));
    auto systemWide = accessibility.systemWideElement();
    ASSERT_TRUE(systemWide);
    EXPECT_FALSE(accessibility.copyAttributeValue(systemWide, "AXFocusedUIElement"));
}

TEST_F(InputAndTrustContract, WithTrustATapIsMadeWithARunLoopSource) {
    if (!machine->setAccessibilityTrust(true)) GTEST_SKIP() << "trust is granted by a person on this machine";
    EXPECT_TRUE(platform::accessibility().isProcessTrusted());
    auto& events = platform::events();
    auto tap = events.createEventTap(0, 0, 0, 3072, &passOn, nullptr);
    ASSERT_TRUE(tap);
    // The source is made from the tap, so the tap has to exist first.
    auto source = events.makeRunLoopSource(tap, 0);
    ASSERT_TRUE(source);
    auto& loop = platform::runLoops().mainRunLoop();
    loop.addSource(source, platform::RunLoopMode::defaultMode);
    EXPECT_TRUE(loop.containsSource(source, platform::RunLoopMode::defaultMode));
    // Checked before and after in the same mode. The removal also leaves the shared main run loop
    // without this test's source.
    loop.removeSource(source, platform::RunLoopMode::defaultMode);
    EXPECT_FALSE(loop.containsSource(source, platform::RunLoopMode::defaultMode));
}

}  // namespace
}  // namespace contract

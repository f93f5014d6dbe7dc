// The Linux input families' translations, without a desktop: X key codes and modifiers into
// the contract's numbers, the keys the tap holds back against the agent's own key tests, IBus's
// rendezvous and engine descriptions, AT-SPI roles under AX names.
#include <atspi/atspi.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "Linux/AtspiAccessibility.h"
#include "Linux/IBusInputSources.h"
#include "Linux/XKeyCodes.h"
#include "VanekeyAgent/QXKeyboardEventListener.h"

namespace {
using namespace linuxdesktop;
using namespace platform;

TEST(XKeyCodes, EveryMappedKeyIsOneVirtualKeyAndBack) {
    std::set<std::uint16_t> seen;
    for (unsigned x = 8; x < 256; ++x) {
        const std::uint16_t virtualKey = virtualKeyCodeOfX(x);
        if (virtualKey >= unmappedKeyCodeBase) {
            EXPECT_EQ(virtualKey, unmappedKeyCodeBase + x);
            continue;
        }
        EXPECT_TRUE(seen.insert(virtualKey).second) << "two X keys at virtual key " << virtualKey;
        EXPECT_EQ(xKeyCodeOfVirtual(virtualKey), x);
    }
    EXPECT_FALSE(xKeyCodeOfVirtual(0x7F));
}

TEST(XKeyCodes, KeysAtTheirPositions) {
    struct Case {
        unsigned x;
        std::uint16_t virtualKey;
    };
    // evdev + 8 against kVK_*: the agent's keys and a few neighbours that a shift would confuse.
    const Case cases[] = {{59, 43}, {60, 47}, {61, 44}, {49, 50}, {34, 33}, {35, 30}, {48, 39}, {51, 42},
                          {47, 41}, {10, 18}, {13, 21}, {15, 22}, {18, 25}, {19, 29}, {20, 27}, {46, 37},
                          {38, 0},  {39, 1},  {65, 49}, {36, 36}, {9, 53},  {14, 23}};
    for (const Case& c : cases) EXPECT_EQ(virtualKeyCodeOfX(c.x), c.virtualKey) << "X key " << c.x;
}

TEST(XKeyCodes, ModifierFlags) {
    struct Case {
        unsigned state;
        unsigned functionMask;
        std::uint64_t flags;
    };
    const Case cases[] = {
        {0, kXMod4Mask, 0},
        {kXShiftMask, kXMod4Mask, kShiftFlag},
        {kXLockMask, kXMod4Mask, kCapsLockFlag},
        {kXControlMask, kXMod4Mask, kCommandFlag},
        {kXMod1Mask, kXMod4Mask, kOptionFlag},
        {kXMod4Mask, kXMod4Mask, kFunctionKeyFlag},
        {kXMod2Mask | kXMod5Mask | kXMod3Mask, kXMod4Mask, 0},
        // Another Fn modifier: Super means nothing, the named one is Fn and nothing else.
        {kXMod4Mask, kXMod3Mask, 0},
        {kXMod3Mask, kXMod3Mask, kFunctionKeyFlag},
        {kXMod1Mask | kXShiftMask, kXMod1Mask, kFunctionKeyFlag | kShiftFlag},
        {kXControlMask, kXControlMask, kFunctionKeyFlag},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(modifierFlagsOfX(c.state, c.functionMask), c.flags) << c.state << " with Fn " << c.functionMask;
    }
    // Nothing on Linux stands for Control: Ctrl is the shortcut modifier, Command's place.
    for (unsigned state = 0; state <= kXAllModifiers; ++state) {
        EXPECT_EQ(modifierFlagsOfX(state, kXMod4Mask) & kControlFlag, 0U);
    }
}

TEST(XKeyCodes, ModifierNames) {
    EXPECT_EQ(xModifierMaskNamed("super"), kXMod4Mask);
    EXPECT_EQ(xModifierMaskNamed("Mod4"), kXMod4Mask);
    EXPECT_EQ(xModifierMaskNamed("ALT"), kXMod1Mask);
    EXPECT_EQ(xModifierMaskNamed("mod3"), kXMod3Mask);
    EXPECT_EQ(xModifierMaskNamed("hyper"), std::nullopt);
    EXPECT_EQ(xModifierMaskNamed(""), std::nullopt);
}

TEST(XKeyCodes, KeysymText) {
    EXPECT_EQ(textOfKeysym(0x2C), ",");
    EXPECT_EQ(textOfKeysym(0x21), "!");
    EXPECT_EQ(textOfKeysym(0xE9), "é");
    EXPECT_EQ(textOfKeysym(0x1004E00), "一");
    EXPECT_EQ(textOfKeysym(0x101F600), "😀");
    EXPECT_EQ(textOfKeysym(0xFF0D), "");  // Return
    EXPECT_EQ(textOfKeysym(0xFE51), "");  // a dead key
    EXPECT_EQ(textOfKeysym(0), "");
}

// The tap holds back exactly the presses the agent may act on before the key travels on: a
// held key the agent ignores costs a wait, a key it forces that is not held arrives too early.
TEST(HeldKeys, AreThePressesTheAgentActsOnInEveryModifierState) {
    std::vector<HeldKey> held(QXKeyboardEventListener::forceEnglishHeldKeys.begin(),
                              QXKeyboardEventListener::forceEnglishHeldKeys.end());
    held.push_back(QXKeyboardEventListener::addressBarHeldKey);
    std::set<std::uint16_t> heldCodes;
    for (const HeldKey& key : held) heldCodes.insert(key.keyCode);
    for (unsigned functionMask : {kXMod4Mask, kXMod3Mask, kXMod1Mask}) {
        for (unsigned x = 8; x < 256; ++x) {
            const std::uint16_t code = virtualKeyCodeOfX(x);
            for (unsigned state = 0; state <= kXAllModifiers; ++state) {
                platform::KeyView key{code, "", false, modifierFlagsOfX(state, functionMask)};
                const bool agentActs = QXKeyboardEventListener::isPunctuationKey(key) ||
                                       QXKeyboardEventListener::isAddressBarShortcut(key);
                const bool isHeld = std::any_of(held.begin(), held.end(),
                                                [&](const HeldKey& h) { return h.holds(code, key.modifierFlags); });
                ASSERT_EQ(isHeld, agentActs) << "virtual key " << code << " in X state " << state;
            }
        }
    }
    // Every held key has an X key to grab.
    for (std::uint16_t code : heldCodes) EXPECT_TRUE(xKeyCodeOfVirtual(code)) << code;
}

TEST(HeldKeys, GrabStates) {
    // Punctuation in all 256 states (one XIAnyModifier grab), Shift-digits in the 128 with
    // Shift, Ctrl-L with any of Lock, Num Lock, Mod3, Super (Fn), AltGr beside it.
    EXPECT_EQ(heldModifierStates({43}, kXMod4Mask).size(), 256U);
    EXPECT_EQ(heldModifierStates({18, kShiftFlag}, kXMod4Mask).size(), 128U);
    const auto shortcut = heldModifierStates(QXKeyboardEventListener::addressBarHeldKey, kXMod4Mask);
    EXPECT_EQ(shortcut.size(), 32U);
    for (unsigned state : shortcut) {
        EXPECT_NE(state & kXControlMask, 0U);
        EXPECT_EQ(state & (kXShiftMask | kXMod1Mask), 0U);
    }
    // With Alt as Fn, Alt no longer spoils the shortcut.
    EXPECT_EQ(heldModifierStates(QXKeyboardEventListener::addressBarHeldKey, kXMod1Mask).size(), 64U);
}

TEST(IBusRendezvous, AddressFilePath) {
    IBusAddressInputs base;
    base.home = "/home/u";
    base.machineID = "abc";
    base.display = ":57";
    struct Case {
        const char* name;
        std::function<void(IBusAddressInputs&)> change;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"a local display", [](IBusAddressInputs&) {}, "/home/u/.config/ibus/bus/abc-unix-57"},
        {"a screen number", [](IBusAddressInputs& i) { i.display = ":0.1"; }, "/home/u/.config/ibus/bus/abc-unix-0"},
        {"a host", [](IBusAddressInputs& i) { i.display = "box:3"; }, "/home/u/.config/ibus/bus/abc-box-3"},
        {"XDG_CONFIG_HOME", [](IBusAddressInputs& i) { i.configHome = "/cfg"; }, "/cfg/ibus/bus/abc-unix-57"},
        {"IBUS_ADDRESS_FILE", [](IBusAddressInputs& i) { i.ibusAddressFile = "/x/file"; }, "/x/file"},
        {"Wayland only",
         [](IBusAddressInputs& i) {
             i.display.reset();
             i.waylandDisplay = "wayland-0";
         },
         "/home/u/.config/ibus/bus/abc-unix-wayland-0"},
        {"no display", [](IBusAddressInputs& i) { i.display.reset(); }, std::nullopt},
        {"a display without number", [](IBusAddressInputs& i) { i.display = "box:"; }, std::nullopt},
        {"no machine id", [](IBusAddressInputs& i) { i.machineID.clear(); }, std::nullopt},
        {"no home", [](IBusAddressInputs& i) { i.home.reset(); }, std::nullopt},
    };
    for (const Case& c : cases) {
        IBusAddressInputs inputs = base;
        c.change(inputs);
        EXPECT_EQ(IBusInputSources::addressFilePath(inputs), c.path) << c.name;
    }
}

TEST(IBusRendezvous, AddressFromFile) {
    EXPECT_EQ(IBusInputSources::addressFromFile("# IBUS_ADDRESS=commented\nIBUS_ADDRESS=unix:abstract=/x,guid=1\n"
                                                "IBUS_DAEMON_PID=5\n"),
              "unix:abstract=/x,guid=1");
    EXPECT_EQ(IBusInputSources::addressFromFile("IBUS_DAEMON_PID=5\n"), std::nullopt);
    EXPECT_EQ(IBusInputSources::addressFromFile("IBUS_ADDRESS=\n"), std::nullopt);
    EXPECT_EQ(IBusInputSources::addressFromFile(""), std::nullopt);
}

GVariant* parsed(const char* text) {
    GVariant* value = g_variant_parse(nullptr, text, nullptr, nullptr, nullptr);
    return value ? g_variant_ref_sink(value) : nullptr;
}

TEST(IBusEngines, DescriptionsAndProperties) {
    GVariant* pinyin = parsed(
        "<('IBusEngineDesc', @a{sv} {}, 'libpinyin', 'Intelligent Pinyin', 'Intelligent Pinyin input method', "
        "'zh_CN', 'GPL', 'someone', 'icon.svg', 'default', uint32 99, '', '拼', '', '', '', '', 'ibus-libpinyin', "
        "'InputMode')>");
    ASSERT_NE(pinyin, nullptr);
    const auto engine = IBusInputSources::engineFromVariant(pinyin);
    g_variant_unref(pinyin);
    ASSERT_TRUE(engine);
    EXPECT_EQ(*engine, (IBusEngine{"libpinyin", "Intelligent Pinyin", "zh_CN", "default"}));

    for (const char* wrong : {"('IBusProperty', @a{sv} {}, 'x', 'y', 'z', 'l', 'a', 'b', 'c', 'd', uint32 1)",
                              "('IBusEngineDesc', @a{sv} {}, '', 'y', 'z', 'l', 'a', 'b', 'c', 'd', uint32 1)",
                              "('IBusEngineDesc', 'short')", "'text'"}) {
        GVariant* value = parsed(wrong);
        ASSERT_NE(value, nullptr) << wrong;
        EXPECT_EQ(IBusInputSources::engineFromVariant(value), std::nullopt) << wrong;
        g_variant_unref(value);
    }

    const IBusEngine us{"xkb:us::eng", "English (US)", "en", "us"};
    struct Case {
        const IBusEngine& engine;
        bool isEnabled;
        const char* property;
        std::optional<platform::Value> value;
    };
    const Case cases[] = {
        {*engine, true, "TISPropertyInputSourceID", platform::Value("libpinyin")},
        {*engine, true, "TISPropertyLocalizedName", platform::Value("Intelligent Pinyin")},
        {*engine, true, "TISPropertyInputSourceType", platform::Value("TISTypeKeyboardInputMethodWithoutModes")},
        {us, true, "TISPropertyInputSourceType", platform::Value("TISTypeKeyboardLayout")},
        {us, false, "TISPropertyInputSourceIsEnabled", platform::Value(false)},
        {us, true, "TISPropertyInputSourceIsSelectCapable", platform::Value(true)},
        {us, true, "TISPropertyInputSourceLanguages", platform::Value(platform::Array{platform::Value("en")})},
        {us, true, "TISPropertyUnknown", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IBusInputSources::engineProperty(c.engine, c.isEnabled, c.property), c.value) << c.property;
    }
}

TEST(AtspiRoles, UnderAxNames) {
    struct Case {
        AtspiRole role;
        bool isMultiLine;
        AxRole expected;
    };
    const Case cases[] = {
        {ATSPI_ROLE_ENTRY, false, {"AXTextField", std::nullopt}},
        {ATSPI_ROLE_TEXT, false, {"AXTextField", std::nullopt}},
        {ATSPI_ROLE_TEXT, true, {"AXTextArea", std::nullopt}},
        {ATSPI_ROLE_PASSWORD_TEXT, false, {"AXTextField", "AXSecureTextField"}},
        {ATSPI_ROLE_PUSH_BUTTON, false, {"AXButton", std::nullopt}},
        {ATSPI_ROLE_FRAME, false, {"AXWindow", "AXStandardWindow"}},
        {ATSPI_ROLE_DIALOG, false, {"AXWindow", "AXDialog"}},
        {ATSPI_ROLE_COMBO_BOX, false, {"AXComboBox", std::nullopt}},
        // Without counterpart: AT-SPI's own name, so that such roles stay apart.
        {ATSPI_ROLE_TREE_ITEM, false, {"tree item", std::nullopt}},
        {ATSPI_ROLE_CALENDAR, false, {"calendar", std::nullopt}},
    };
    for (const Case& c : cases) EXPECT_EQ(axRoleOfAtspi(c.role, c.isMultiLine), c.expected) << c.role;
}

}  // namespace

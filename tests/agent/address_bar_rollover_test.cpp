// Command-L in a browser while a forced punctuation key is held: the shortcut's ABC stays.
#include <gtest/gtest.h>

#include <string>

#include "support/ScenarioRun.h"

namespace {

TEST(AddressBarShortcut, EndsAForcingSoTheHeldKeysReleaseRestoresNothing) {
    const std::string setUp =
        "app launch com.google.Chrome --name Chrome --front\n"
        "companion launch\n"
        "accessibility grant\n"
        "input install com.apple.keylayout.ABC --name ABC\n"
        "input install com.apple.inputmethod.SCIM.ITABC --name Pinyin\n"
        "input select com.apple.inputmethod.SCIM.ITABC\n"
        "agent launch\n"
        "expect tap armed --within 1s\n"
        "companion force-english com.google.Chrome on\n";
    struct Case {
        std::string name;
        std::string keys;
        std::string input;
    };
    const Case cases[] = {
        // Without the shortcut the forcing restores Pinyin, as it should.
        {"forced key alone", "key down ,\nkey up ,\n", "com.apple.inputmethod.SCIM.ITABC"},
        {"shortcut on", "companion browser-address on\nkey down ,\nkey press l --command\nkey up ,\n",
         "com.apple.keylayout.ABC"},
        // With the setting off the shortcut is an ordinary key, and the forcing restores.
        {"shortcut off", "companion browser-address off\nkey down ,\nkey press l --command\nkey up ,\n",
         "com.apple.inputmethod.SCIM.ITABC"},
    };
    for (const auto& c : cases) {
        auto outcome = testing_support::runScenario(setUp + c.keys + "wait 0.5s\nexpect input " + c.input + "\n");
        EXPECT_EQ(outcome.status, 0) << c.name << "\n" << outcome.errors << outcome.transcript;
    }
}

}  // namespace

// A backend with the Unicode family alone, for tests of the agent's pure matching code that need no
// desktop but compare Unicode text through the platform.
#pragma once

#include <gtest/gtest.h>

#include "Platform/Backend.h"
#include "Unicode/IcuUnicode.h"

namespace testing_support {

class WithPlatformUnicode : public ::testing::Test {
private:
    unicode::IcuUnicode unicode_;
    platform::Backend backend_{.unicode = &unicode_};
    platform::ScopedBackend installation_{backend_};
};

}  // namespace testing_support

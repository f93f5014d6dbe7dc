// The one subscription handle: its cancel function runs once, whichever way the handle ends.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "Platform/Observation.h"

namespace {

using platform::Subscription;

TEST(Subscription, CancelsOnceWhenResetDestroyedOrAssignedOver) {
    int cancelled = 0;
    auto counting = [&] { return Subscription([&] { ++cancelled; }); };
    {
        Subscription handle = counting();
        EXPECT_TRUE(handle);
        handle.reset();
        EXPECT_FALSE(handle);
        EXPECT_EQ(cancelled, 1);
        handle.reset();
    }
    EXPECT_EQ(cancelled, 1) << "a reset handle cancels nothing more";
    { Subscription handle = counting(); }
    EXPECT_EQ(cancelled, 2);
    Subscription first = counting();
    first = counting();
    EXPECT_EQ(cancelled, 3) << "the handle assigned over ends its own subscription";
    // Moved: the subscription goes with the handle, and the empty one cancels nothing.
    Subscription moved = std::move(first);
    EXPECT_EQ(cancelled, 3);
    std::vector<Subscription> kept;
    kept.push_back(std::move(moved));
    kept.clear();
    EXPECT_EQ(cancelled, 4);
    Subscription none = nullptr;
    EXPECT_FALSE(none);
    EXPECT_EQ(none, nullptr);
}

TEST(Subscription, KeepingHoldsTheRegistrationUntilCancelled) {
    auto registration = std::make_shared<int>(7);
    std::weak_ptr<int> weak = registration;
    Subscription handle = Subscription::keeping(std::move(registration));
    EXPECT_FALSE(weak.expired());
    handle.reset();
    EXPECT_TRUE(weak.expired());
}

}  // namespace

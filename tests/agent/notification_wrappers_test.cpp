// The notification wrappers: the exact parameters each one hands to its centre, and what its
// observers then hear.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Notifications.h"
#include "Sim/Desktop.h"
#include "Sim/SimNotifications.h"
#include "Sim/SimNotifyCenters.h"
#include "VanekeyAgent/QXCFNotificationCenter.h"
#include "VanekeyAgent/QXDistributedCenter.h"

namespace {

using platform::NotifyCenterKind;
using platform::SuspensionBehavior;

// Drives both notification wrappers on a simulated desktop that records posts and registrations,
// then compares those records field by field. Between a post and a look at what observers heard,
// the tests call runDue(), because the expectations are about completed deliveries. The plain
// callback function has no captures, so it reports into this shared list, which is emptied before
// each test and between phases of a test. The lambda observers report into a list local to their
// test instead.
std::vector<std::string> heard;

// Flattens a delivery into one string, so a whole run can be compared in order: a Darwin N without
// info gives "darwin:N", a distributed N with a dictionary gives "distributed:N info". A non-null
// observer would add " observer" and so break the comparison.
void record(NotifyCenterKind center, platform::ObserverId observer, std::string_view name,
            std::optional<std::string_view>, const platform::Dictionary* userInfo) {
    heard.push_back(std::string(center == NotifyCenterKind::darwin ? "darwin:" : "distributed:") + std::string(name) +
                    (observer ? " observer" : "") + (userInfo ? " info" : ""));
}

struct WrappersTest : testing::Test {
    sim::Desktop desktop;
    // The list outlives the fixture object, so entries of one test would otherwise count in the
    // next.
    void SetUp() override { heard.clear(); }
};

TEST_F(WrappersTest, DistributedPostsAreDeliveredImmediatelyWithTheirObjectAndInfo) {
    QXDistributedCenter::post("Hello", std::string("agent"), platform::Dictionary{{"n", platform::Value(1)}});
    QXDistributedCenter::post("Bare");
    const auto& posted = desktop.notifications().postedByAgent();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].notification.name, "Hello");
    EXPECT_EQ(posted[0].notification.object, "agent");
    ASSERT_NE(posted[0].notification.userInfo, nullptr);
    EXPECT_EQ(*posted[0].notification.userInfo, (platform::Dictionary{{"n", platform::Value(1)}}));
    // Omitted arguments must arrive as an absent object and a null dictionary, not as empty ones.
    EXPECT_FALSE(posted[1].notification.object);
    EXPECT_EQ(posted[1].notification.userInfo, nullptr);
    for (const auto& post : posted) EXPECT_TRUE(post.deliverImmediately);
}

TEST_F(WrappersTest, DistributedObserversDeliverImmediatelyAndOnlyTheClassIsRemoved) {
    // Its value is never read: its address serves as an observer distinct from the class's own.
    int other = 0;
    std::vector<std::string> calls;
    auto selector = [&](const std::string& tag) {
        // The tag is captured by value because the callback runs long after selector() has
        // returned; calls outlives the deliveries, so a reference is enough.
        return [&calls, tag](const platform::Notification& n) { calls.push_back(tag + ":" + n.name); };
    };
    auto self = QXDistributedCenter::classObserver();
    QXDistributedCenter::addObserver(self, selector("class"), std::string("A"), std::string("x"));
    QXDistributedCenter::addObserver(self, selector("class-any"), std::nullopt);
    QXDistributedCenter::addObserver(&other, selector("other"), std::string("A"));

    auto registrations = desktop.notifications().registrations();
    ASSERT_EQ(registrations.size(), 3u);
    for (const auto& r : registrations) EXPECT_EQ(r.behavior, SuspensionBehavior::deliverImmediately);
    EXPECT_EQ(registrations[0].name, "A");
    EXPECT_EQ(registrations[0].object, "x");
    EXPECT_FALSE(registrations[1].name);

    // Suspension is switched on before the post, so the deliveries below depend on the
    // deliverImmediately behaviour of the registrations.
    desktop.notifications().setSuspended(true);
    desktop.notifications().postFromOtherProcess("A", std::string("x"), nullptr, false);
    desktop.runDue();
    EXPECT_EQ(calls, (std::vector<std::string>{"class:A", "class-any:A", "other:A"})) << "heard while suspended";

    // A removal by name leaves the class's registration for any name.
    QXDistributedCenter::removeObserver("A", std::string_view("x"));
    // Three registrations less the one for "A" with object "x" leaves two: the class's any-name
    // one and the other observer's.
    EXPECT_EQ(desktop.notifications().registrations().size(), 2u);
    QXDistributedCenter::removeAllDistributedNotifications();
    ASSERT_EQ(desktop.notifications().registrations().size(), 1u)
        << "another observer's registration is not the class's to remove";
    calls.clear();
    desktop.notifications().postFromOtherProcess("A", std::string("x"));
    desktop.runDue();
    EXPECT_EQ(calls, std::vector<std::string>{"other:A"});
}

TEST_F(WrappersTest, CPostsGoToEverySessionAtOnceAndTheDarwinOneCarriesNoInfo) {
    platform::Dictionary info{{"k", platform::Value("v")}};
    QXCFNotificationCenter::postDarwin("com.example.darwin");
    QXCFNotificationCenter::postDistributed("com.example.distributed", &info);
    QXCFNotificationCenter::postDistributed("com.example.bare");

    const auto& posts = desktop.notifyCenters().postedByAgent();
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[0].center, NotifyCenterKind::darwin);
    EXPECT_EQ(posts[0].name, "com.example.darwin");
    EXPECT_EQ(posts[0].userInfo, nullptr);
    EXPECT_EQ(posts[1].center, NotifyCenterKind::distributed);
    ASSERT_NE(posts[1].userInfo, nullptr);
    EXPECT_EQ(*posts[1].userInfo, info);
    EXPECT_EQ(posts[2].userInfo, nullptr);
    // 3 is 1 | 2, the Core Foundation options for immediate delivery and for posting to all
    // sessions.
    for (const auto& post : posts) EXPECT_EQ(post.options, 3u) << post.name;
    // The distributed ones are distributed notifications like any other, without an object.
    const auto& distributed = desktop.notifications().postedByAgent();
    // Three posts were made but two appear here, since the Darwin one does not pass through the
    // distributed centre.
    ASSERT_EQ(distributed.size(), 2u);
    EXPECT_TRUE(distributed[0].deliverImmediately);
    EXPECT_FALSE(distributed[0].notification.object);
}

TEST_F(WrappersTest, CObserversHaveNoObserverAndAreRemovedPerCentre) {
    QXCFNotificationCenter::registerDarwin("N", &record);
    QXCFNotificationCenter::registerDistributed("N", &record);
    auto registrations = desktop.notifyCenters().registrations();
    ASSERT_EQ(registrations.size(), 2u);
    EXPECT_EQ(registrations[0].center, NotifyCenterKind::darwin);
    EXPECT_EQ(registrations[1].center, NotifyCenterKind::distributed);
    for (const auto& r : registrations) {
        // With a null observer, the name and the centre are what is left to tell registrations
        // apart, so the removals below go by those.
        EXPECT_EQ(r.observer, nullptr);
        EXPECT_EQ(r.name, "N");
        EXPECT_EQ(r.behavior, SuspensionBehavior::deliverImmediately);
    }

    platform::Dictionary info{{"k", platform::Value("v")}};
    QXCFNotificationCenter::postDarwin("N");
    QXCFNotificationCenter::postDistributed("N", &info);
    desktop.runDue();
    EXPECT_EQ(heard, (std::vector<std::string>{"darwin:N", "distributed:N info"}));

    heard.clear();
    QXCFNotificationCenter::removeDarwin("N");
    QXCFNotificationCenter::postDarwin("N");
    QXCFNotificationCenter::postDistributed("N");
    desktop.runDue();
    // The Darwin registration is gone while the distributed one of the same name still hears; this
    // post had no dictionary, hence no " info".
    EXPECT_EQ(heard, std::vector<std::string>{"distributed:N"});

    heard.clear();
    QXCFNotificationCenter::removeDistributed("N");
    QXCFNotificationCenter::postDistributed("N");
    desktop.runDue();
    EXPECT_TRUE(heard.empty());
    EXPECT_TRUE(desktop.notifyCenters().registrations().empty());
}

}  // namespace

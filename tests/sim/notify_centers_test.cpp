// The simulated C-level notify centres: the Darwin centre carries names only, and the
// distributed one shares its bus with the Foundation-level centre.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Dispatch.h"
#include "Platform/Notifications.h"
#include "Sim/Desktop.h"
#include "Sim/SimNotifications.h"
#include "Sim/SimNotifyCenters.h"

namespace {

using platform::NotifyCenterKind;
using platform::SuspensionBehavior;

// What a C callback was given, as text.
std::vector<std::string> heard;

// Serves as the callback for both centres. It is a plain function without captured state, so it
// writes to the file-level list. Absent values get words of their own, which keeps a null
// observer, object or dictionary distinct from an empty one: a bare Darwin post of "N" to a null
// observer reads "darwin:N no-observer no-object no-info".
void record(NotifyCenterKind center, platform::ObserverId observer, std::string_view name,
            std::optional<std::string_view> object, const platform::Dictionary* userInfo) {
    EXPECT_TRUE(platform::dispatch().isMainQueue());
    std::string line = center == NotifyCenterKind::darwin ? "darwin:" : "distributed:";
    line += std::string(name);
    line += observer ? " observer" : " no-observer";
    line += object ? " object=" + std::string(*object) : std::string(" no-object");
    line += userInfo ? " info=" + platform::describe(platform::Value(*userInfo)) : std::string(" no-info");
    heard.push_back(line);
}

// The desktop is declared first because members are initialised in order, and the centres are
// obtained from the platform once the desktop is up. Only the address of the observer field
// matters, as the identity passed at registration; its value is not read. SetUp clears the text
// list because it is global and would carry lines over from the test before.
struct NotifyCentersTest : testing::Test {
    sim::Desktop desktop;
    platform::NotifyCenters& centers = platform::notifyCenters();
    int observer = 0;
    void SetUp() override { heard.clear(); }
};

TEST_F(NotifyCentersTest, TheDarwinCentreCarriesNamesOnlyAndReachesThePosterToo) {
    centers.addObserver(NotifyCenterKind::darwin, &observer, "com.example.ping", &record,
                        SuspensionBehavior::deliverImmediately);
    // A null observer is accepted and handed to the callback as null. The hold behaviour makes no
    // difference here, since nothing is suspended.
    centers.addObserver(NotifyCenterKind::darwin, nullptr, "com.example.other", &record, SuspensionBehavior::hold);
    platform::Dictionary info{{"k", platform::Value("v")}};
    // The dictionary is passed along although a Darwin observer will not receive it: the line
    // expected below ends in "no-info", while the record of the post keeps it.
    centers.post(NotifyCenterKind::darwin, "com.example.ping", &info, 3);
    desktop.notifyCenters().postDarwinFromOtherProcess("com.example.other");
    // Nobody registered this name, so the post must vanish without a line or an error.
    desktop.notifyCenters().postDarwinFromOtherProcess("com.example.nobody");
    EXPECT_TRUE(heard.empty()) << "delivery waits for the main queue";
    desktop.runDue();
    EXPECT_EQ(heard, (std::vector<std::string>{"darwin:com.example.ping observer no-object no-info",
                                               "darwin:com.example.other no-observer no-object no-info"}));

    // Three Darwin posts were made, but only the first came from the agent; the other two were
    // posted as another process and are not recorded here.
    ASSERT_EQ(desktop.notifyCenters().postedByAgent().size(), 1u);
    const auto& post = desktop.notifyCenters().postedByAgent()[0];
    EXPECT_EQ(post.center, NotifyCenterKind::darwin);
    EXPECT_EQ(post.options, 3u);
    ASSERT_NE(post.userInfo, nullptr) << "kept as passed";
    EXPECT_EQ(*post.userInfo, info);
    EXPECT_EQ(desktop.effects().count(sim::EffectKind::notificationPosted, "com.example.ping"), 1u);
    EXPECT_TRUE(desktop.notifications().postedByAgent().empty()) << "not a distributed notification";
}

TEST_F(NotifyCentersTest, RemovalTakesCentreObserverAndNameAndStopsWhatIsUnderway) {
    // Gives four registrations under one name, differing in centre and observer, so that a removal
    // which ignored either part would take out too many.
    for (auto center : {NotifyCenterKind::darwin, NotifyCenterKind::distributed}) {
        centers.addObserver(center, &observer, "N", &record, SuspensionBehavior::deliverImmediately);
        centers.addObserver(center, nullptr, "N", &record, SuspensionBehavior::deliverImmediately);
    }
    // Both posts are queued before anything is removed. Each would reach two observers, and the
    // removals that follow must still stop the deliveries waiting in the queue.
    centers.post(NotifyCenterKind::darwin, "N", nullptr, 0);
    centers.post(NotifyCenterKind::distributed, "N", nullptr, 1);
    centers.removeObserver(NotifyCenterKind::darwin, &observer, "N");
    centers.removeObserver(NotifyCenterKind::distributed, nullptr, "N");
    // The centre and observer match a registration but the name does not, so this removes nothing;
    // the distributed line expected below depends on it.
    centers.removeObserver(NotifyCenterKind::distributed, &observer, "other");
    desktop.runDue();
    EXPECT_EQ(heard, (std::vector<std::string>{"darwin:N no-observer no-object no-info",
                                               "distributed:N observer no-object no-info"}));
    // Two of the four registrations are left, one in each centre, and in each case it is the one
    // whose observer was not named in the removal.
    auto registrations = desktop.notifyCenters().registrations();
    ASSERT_EQ(registrations.size(), 2u);
    EXPECT_EQ(registrations[0].center, NotifyCenterKind::darwin);
    EXPECT_EQ(registrations[0].observer, nullptr);
    EXPECT_EQ(registrations[1].center, NotifyCenterKind::distributed);
    EXPECT_EQ(registrations[1].observer, &observer);
}

TEST_F(NotifyCentersTest, TheTwoDistributedCentresAreOneBus) {
    std::vector<std::string> foundation;
    auto& center = platform::distributedNotificationCenter();
    auto foundationObserver = center.addObserver(
        std::string("Sync"), std::nullopt, SuspensionBehavior::deliverImmediately,
        [&](const platform::Notification& n) {
            // Marks whether user info arrived and adds the object if there is one, so the three
            // posts below give three different texts.
            foundation.push_back(n.name + (n.userInfo ? " info" : "") + (n.object ? " " + *n.object : ""));
        });
    centers.addObserver(NotifyCenterKind::distributed, &observer, "Sync", &record,
                        SuspensionBehavior::deliverImmediately);

    platform::Dictionary info{{"count", platform::Value(2)}};
    // Options 3 sets both bit 1, immediate delivery, and bit 2, all sessions. The record checked
    // further down shows the first as deliverImmediately.
    centers.post(NotifyCenterKind::distributed, "Sync", &info, 3);
    center.post("Sync", std::string("agent"), nullptr, true);
    desktop.notifications().postFromOtherProcess("Sync", std::string("companion"));
    desktop.runDue();

    // Each of the three posts reaches both observers, whichever side it was made from, with its
    // object and user info intact.
    EXPECT_EQ(foundation, (std::vector<std::string>{"Sync info", "Sync agent", "Sync companion"}));
    EXPECT_EQ(heard, (std::vector<std::string>{"distributed:Sync observer no-object info={\"count\": 2}",
                                               "distributed:Sync observer object=agent no-info",
                                               "distributed:Sync observer object=companion no-info"}));
    // The agent's posts through either centre are recorded alike.
    const auto& posted = desktop.notifications().postedByAgent();
    // Two and not three, because the "companion" post came from another process.
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_TRUE(posted[0].deliverImmediately) << "options bit 1";
    ASSERT_NE(posted[0].notification.userInfo, nullptr);
    EXPECT_EQ(*posted[0].notification.userInfo, info);
    EXPECT_EQ(desktop.effects().count(sim::EffectKind::notificationPosted, "Sync"), 2u);

    // Each API ends its own registrations only.
    foundationObserver.reset();
    // The two kinds of registration are listed apart. Releasing the Foundation handle empties its
    // list and leaves the C one, which ends only through removeObserver, as the next line
    // confirms.
    EXPECT_TRUE(desktop.notifications().registrations().empty());
    EXPECT_EQ(desktop.notifications().cRegistrations().size(), 1u);
}

TEST_F(NotifyCentersTest, ADistributedPostWithoutDeliverImmediatelyWaitsForASuspendedHolder) {
    centers.addObserver(NotifyCenterKind::distributed, &observer, "Later", &record, SuspensionBehavior::hold);
    desktop.notifications().setSuspended(true);
    centers.post(NotifyCenterKind::distributed, "Later", nullptr, 2);  // all sessions, not immediately
    desktop.runDue();
    EXPECT_TRUE(heard.empty());
    // The post is recorded when it is made, even though its delivery is still being held.
    EXPECT_FALSE(desktop.notifications().postedByAgent()[0].deliverImmediately);
    // Resuming lets the held post go, but the callback still runs on the main queue, so runDue is
    // needed before anything is heard.
    desktop.notifications().setSuspended(false);
    desktop.runDue();
    EXPECT_EQ(heard, std::vector<std::string>{"distributed:Later observer no-object no-info"});
}

TEST_F(NotifyCentersTest, AnObserverWithoutCallbackIsAFault) {
    std::vector<std::string> violations;
    desktop.setViolationHandler([&](std::string_view message) { violations.emplace_back(message); });
    // The fault is reported during the call itself, with no runDue in between, and the
    // registration is not kept.
    centers.addObserver(NotifyCenterKind::darwin, &observer, "N", nullptr, SuspensionBehavior::deliverImmediately);
    EXPECT_EQ(violations.size(), 1u);
    EXPECT_TRUE(desktop.notifyCenters().registrations().empty());
}

}  // namespace

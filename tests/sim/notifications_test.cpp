// The simulated distributed notification centre: filters, delivery and suspension.
#include "Platform/Notifications.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Dispatch.h"
#include "Sim/Desktop.h"
#include "Sim/Effects.h"
#include "Sim/SimNotifications.h"

namespace {

using platform::SuspensionBehavior;

// Turns deliveries into text that a test can compare in order. Each handler notes its own tag, the
// name and, if there is one, the object after a slash: tag "object-me" with name "Ping" and object
// "me" gives "object-me:Ping/me". The handlers hold a pointer to the recorder, so it must stay
// alive and in place for as long as deliveries can arrive.
struct Recorder {
    std::vector<std::string> heard;
    platform::NotificationHandler handler(const std::string& tag) {
        return [this, tag](const platform::Notification& n) {
            EXPECT_TRUE(platform::dispatch().isMainQueue());
            heard.push_back(tag + ":" + n.name + (n.object ? "/" + *n.object : std::string()));
        };
    }
};

TEST(DistributedNotifications, NameAndObjectFiltersMatchExactly) {
    sim::Desktop desktop;
    auto& center = platform::distributedNotificationCenter();
    Recorder r;
    auto anyObject = center.addObserver(std::string("Ping"), std::nullopt, SuspensionBehavior::deliverImmediately,
                                        r.handler("any-object"));
    auto objectMe = center.addObserver(std::string("Ping"), std::string("me"), SuspensionBehavior::deliverImmediately,
                                       r.handler("object-me"));
    auto everything =
        center.addObserver(std::nullopt, std::nullopt, SuspensionBehavior::deliverImmediately, r.handler("everything"));

    auto& world = desktop.notifications();
    // These four posts cover the filter combinations. The one without an object misses the
    // observer that wants "me", "Me" misses it by case, and "ping" fails both name filters, so
    // only the unfiltered observer hears it.
    world.postFromOtherProcess("Ping");
    world.postFromOtherProcess("Ping", "me");
    world.postFromOtherProcess("Ping", "Me");
    world.postFromOtherProcess("ping", "me");
    EXPECT_TRUE(r.heard.empty()) << "delivery waits for the main queue";
    desktop.runDue();

    // The order is by post first and by registration within a post. The posts reach 2, 3, 2 and 1
    // observers, eight entries in all.
    EXPECT_EQ(r.heard, (std::vector<std::string>{"any-object:Ping", "everything:Ping", "any-object:Ping/me",
                                                 "object-me:Ping/me", "everything:Ping/me", "any-object:Ping/Me",
                                                 "everything:Ping/Me", "everything:ping/me"}));
}

TEST(DistributedNotifications, OnlyPostsAfterRegistrationAndBeforeTheHandleGoesArrive) {
    sim::Desktop desktop;
    auto& center = platform::distributedNotificationCenter();
    auto& world = desktop.notifications();
    Recorder r;
    // Observers are matched when the post is made, not when it is delivered. The handler for
    // "Early" exists by the time runDue runs, yet it must hear nothing.
    world.postFromOtherProcess("Early");
    auto early =
        center.addObserver(std::string("Early"), std::nullopt, SuspensionBehavior::deliverImmediately, r.handler("a"));
    auto lateX = center.addObserver(std::string("Late"), std::string("x"), SuspensionBehavior::deliverImmediately,
                                    r.handler("a"));
    auto late =
        center.addObserver(std::string("Late"), std::nullopt, SuspensionBehavior::deliverImmediately, r.handler("b"));
    desktop.runDue();
    EXPECT_TRUE(r.heard.empty());
    EXPECT_EQ(desktop.notifications().registrations().size(), 3u);

    world.postFromOtherProcess("Late", "x");
    // The handle owns the registration, and letting it go also cancels a delivery already queued.
    // Of the two observers that matched the post, only the one tagged "b" is left to hear it.
    lateX.reset();  // before delivery
    desktop.runDue();
    EXPECT_EQ(r.heard, std::vector<std::string>{"b:Late/x"});

    r.heard.clear();
    late.reset();
    world.postFromOtherProcess("Late");
    // The "Late" post now has no observer, while this one shows that the "Early" registration
    // works and was silent before only because the first post came too soon.
    world.postFromOtherProcess("Early");
    desktop.runDue();
    EXPECT_EQ(r.heard, std::vector<std::string>{"a:Early"});
    EXPECT_EQ(desktop.notifications().registrations().size(), 1u);
}

TEST(DistributedNotifications, AHandleThatOutlivesItsDesktopEndsNothing) {
    // Declared outside the block so that it is destroyed after the desktop, the reverse of the
    // usual order.
    platform::ObservationRef survivor;
    {
        sim::Desktop desktop;
        Recorder r;
        survivor = platform::distributedNotificationCenter().addObserver(
            std::string("N"), std::nullopt, SuspensionBehavior::deliverImmediately, r.handler("n"));
    }
    // By now the desktop and the recorder are gone, so releasing the handle must not reach into
    // either. Getting past this line without a crash is the whole check.
    survivor.reset();
}

TEST(DistributedNotifications, PostsOfTheAgentAreRecordedAndReachItsOwnObservers) {
    sim::Desktop desktop;
    auto& center = platform::distributedNotificationCenter();
    Recorder r;
    auto self = center.addObserver(std::string("Done"), std::nullopt, SuspensionBehavior::deliverImmediately,
                                   r.handler("self"));
    // The arguments are name, object, user info and whether to deliver immediately; the last one
    // is read back from the record below.
    center.post("Done", std::nullopt, nullptr, true);
    desktop.runDue();
    EXPECT_EQ(r.heard, std::vector<std::string>{"self:Done"});
    ASSERT_EQ(desktop.notifications().postedByAgent().size(), 1u);
    EXPECT_TRUE(desktop.notifications().postedByAgent()[0].deliverImmediately);
    EXPECT_EQ(desktop.effects().count(sim::EffectKind::notificationPosted, "Done"), 1u);
}

TEST(DistributedNotifications, WhileSuspendedEachBehaviourDoesWhatItSays) {
    sim::Desktop desktop;
    auto& center = platform::distributedNotificationCenter();
    auto& world = desktop.notifications();
    Recorder r;
    std::vector<platform::ObservationRef> handles;
    // The handles have to be stored: a discarded one would end its registration at once.
    handles.push_back(center.addObserver(std::string("N"), std::nullopt, SuspensionBehavior::drop, r.handler("drop")));
    handles.push_back(
        center.addObserver(std::string("N"), std::nullopt, SuspensionBehavior::coalesce, r.handler("coalesce")));
    handles.push_back(center.addObserver(std::string("N"), std::nullopt, SuspensionBehavior::hold, r.handler("hold")));
    handles.push_back(
        center.addObserver(std::string("N"), std::nullopt, SuspensionBehavior::deliverImmediately, r.handler("now")));

    world.setSuspended(true);
    // The final false matters. With true the post would override the suspension, as the last part
    // of this test shows.
    world.postFromOtherProcess("N", "1", nullptr, false);
    world.postFromOtherProcess("N", "2", nullptr, false);
    desktop.runDue();
    EXPECT_EQ(r.heard, (std::vector<std::string>{"now:N/1", "now:N/2"}));

    r.heard.clear();
    world.setSuspended(false);
    desktop.runDue();
    // Resuming releases what was kept, in registration order: coalesce retains only the latest
    // post, hold retains both in the order they were made, and drop has nothing left to give. The
    // immediate observer does not hear them a second time.
    EXPECT_EQ(r.heard, (std::vector<std::string>{"coalesce:N/2", "hold:N/1", "hold:N/2"}));

    // A post that asks for immediate delivery overrides every behaviour.
    r.heard.clear();
    world.setSuspended(true);
    world.postFromOtherProcess("N", "3", nullptr, true);
    desktop.runDue();
    // One entry for each observer, including the one set to drop, although the centre is still
    // suspended.
    EXPECT_EQ(r.heard.size(), 4u);
}

// Another process posts at will: the record keeps a bounded history of what was heard, while
// the live transcript is told of every post.
TEST(HeardPosts, TheRecordKeepsTheFirstOnesAndTheListenerHearsAll) {
    sim::Effects effects;
    std::size_t told = 0;
    effects.setListener([&](const sim::Effect& effect) {
        if (effect.kind == sim::EffectKind::notificationReceived) ++told;
    });
    const std::size_t posts = sim::Effects::kHeardKept + 50;
    for (std::size_t i = 0; i < posts; ++i) {
        effects.record(platform::Time{}, sim::EffectKind::notificationReceived, "Post " + std::to_string(i));
    }
    effects.record(platform::Time{}, sim::EffectKind::systemLog, "a line");
    EXPECT_EQ(told, posts);
    EXPECT_EQ(effects.count(sim::EffectKind::notificationReceived), sim::Effects::kHeardKept);
    EXPECT_EQ(effects.ofKind(sim::EffectKind::notificationReceived).back().subject,
              "Post " + std::to_string(sim::Effects::kHeardKept - 1));
    EXPECT_TRUE(effects.contains(sim::EffectKind::systemLog, "a line"));
    effects.clear();
    effects.record(platform::Time{}, sim::EffectKind::notificationReceived, "Again");
    EXPECT_TRUE(effects.contains(sim::EffectKind::notificationReceived, "Again"));
}

}  // namespace

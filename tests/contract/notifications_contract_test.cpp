// The promises of notifications, settings and the system: a distributed notification reaches
// the posting process's observers on the main queue, only after they observe and until they
// stop; a Darwin notification carries no object; a value set in a suite reads back.
#include <atomic>
#include <optional>
#include <string>

#include "Platform/Notifications.h"
#include "Platform/System.h"
#include "Platform/UserDefaults.h"
#include "contract/ContractTest.h"

namespace contract {
namespace {

using NotificationsAndSettingsContract = ContractTest;

// Names of this suite's own, so that nothing else on a real machine answers them.
constexpr const char* kName = "com.example.vanekey.contract.ping";

TEST_F(NotificationsAndSettingsContract, ADistributedNotificationReachesItsObserverOnTheMainQueueWhileItObserves) {
    auto& center = platform::distributedNotificationCenter();
    Log log;
    center.post(kName, std::nullopt, nullptr, true);  // before anyone observes: lost
    // The returned object stands for the registration: the observer is called while it is held,
    // and letting go of it below ends the observation.
    platform::ObservationRef observation =
        center.addObserver(std::string(kName), std::nullopt, platform::SuspensionBehavior::deliverImmediately,
                           [&](const platform::Notification& n) {
                               // Name, object and queue go into one entry, with "-" for a missing
                               // object. The early post had no object, so if it were delivered
                               // late it would show up as a different entry.
                               log.add(n.name + " " + n.object.value_or("-") +
                                       (platform::dispatch().isMainQueue() ? " on main" : " elsewhere"));
                           });
    ASSERT_TRUE(observation);
    center.post(kName, std::string("with object"), nullptr, true);
    // Waits for at least one entry, not exactly one, so that a double delivery reaches the
    // comparison. The extra 0.2 s gives a second copy time to arrive.
    ASSERT_TRUE(eventually([&] { return log.size() >= 1; }));
    machine->runFor(platform::seconds(0.2));
    EXPECT_EQ(log.entries(), (std::vector<std::string>{std::string(kName) + " with object on main"}));

    observation.reset();
    center.post(kName, std::nullopt, nullptr, true);
    // Nothing should come, so there is no condition to wait for: the machine runs for half a
    // second and the count must still be one.
    machine->runFor(platform::seconds(0.5));
    EXPECT_EQ(log.size(), 1u);
}

// The Darwin observer is a plain function without captures, so what it hears goes into globals.
// They are atomic in case it is called on another thread.
std::atomic<int> darwinHeard{0};
std::atomic<bool> darwinHadObject{false};

void heardDarwin(platform::NotifyCenterKind, platform::ObserverId, std::string_view,
                 std::optional<std::string_view> object, const platform::Dictionary*) {
    ++darwinHeard;
    if (object) darwinHadObject = true;
}

TEST_F(NotificationsAndSettingsContract, ADarwinNotificationReachesThePosterAndCarriesNoObject) {
    auto& centers = platform::notifyCenters();
    // The globals outlive a test, so a repeated run in the same process would otherwise start from
    // the last run's count.
    darwinHeard = 0;
    darwinHadObject = false;
    // The address of this variable identifies the observer, and its value is not used. The removal
    // must pass the same address, so the variable has to live until then.
    int observer = 0;
    centers.addObserver(platform::NotifyCenterKind::darwin, &observer, kName, &heardDarwin,
                        platform::SuspensionBehavior::deliverImmediately);
    centers.post(platform::NotifyCenterKind::darwin, kName, nullptr, 1);
    EXPECT_TRUE(eventually([] { return darwinHeard == 1; }));
    EXPECT_FALSE(darwinHadObject);
    centers.removeObserver(platform::NotifyCenterKind::darwin, &observer, kName);
    // Posted after the removal: the count must stay at one.
    centers.post(platform::NotifyCenterKind::darwin, kName, nullptr, 1);
    machine->runFor(platform::seconds(0.5));
    EXPECT_EQ(darwinHeard, 1);
}

TEST_F(NotificationsAndSettingsContract, AValueSetInASuiteReadsBack) {
    auto suite = platform::userDefaults().openSuite("com.example.vanekey.contract");
    ASSERT_TRUE(suite);
    // A number inside a dictionary, so the comparison after reading back covers the nesting and
    // the integer type as well as the key.
    const platform::Value value(platform::Dictionary{{"count", platform::Value(std::int64_t{3})}});
    suite->setObject("contract.value", value);
    EXPECT_TRUE(suite->synchronize());
    EXPECT_EQ(suite->objectForKey("contract.value"), value);
    // A key that was never set gives an empty result, not some default value.
    EXPECT_FALSE(suite->objectForKey("contract.never-set"));
}

TEST_F(NotificationsAndSettingsContract, TheHomeFolderIsTheEnvironmentsAndTheUserDatabases) {
    auto& system = platform::system();
    std::string home = system.homeDirectory();
    EXPECT_FALSE(home.empty());
    // The variable comes back as an optional, so an unset HOME is unequal to the folder and fails
    // here, just as a different path would.
    EXPECT_EQ(system.environmentVariable("HOME"), home);
    EXPECT_EQ(system.userDatabaseHomeDirectory(), home);
    EXPECT_FALSE(system.environmentVariable("VANEKEY_CONTRACT_NO_SUCH_VARIABLE"));
}

}  // namespace
}  // namespace contract

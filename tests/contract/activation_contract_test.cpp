// The promise of the frontmost application's observation: an application that comes forward is
// told on the main queue, with the frontmost application as it is then, until the handle ends.
#include <memory>
#include <vector>

#include "Platform/Workspace.h"
#include "contract/ContractTest.h"

namespace contract {
namespace {

using ActivationContract = ContractTest;

bool lists(platform::ProcessId pid) {
    const platform::ApplicationList apps = platform::workspace().runningApplications();
    for (const auto& app : *apps) {
        if (app->processIdentifier == pid) return true;
    }
    return false;
}

TEST_F(ActivationContract, AnApplicationComingForwardIsToldUntilTheHandleEnds) {
    auto& workspace = platform::workspace();
    struct Told {
        platform::ProcessId app = 0;
        platform::ProcessId frontmost = 0;
    };
    auto told = std::make_shared<std::vector<Told>>();
    platform::ObservationRef observation =
        workspace.observeFrontmostApplication([told](const platform::ApplicationRef& app) {
            const platform::ApplicationRef frontmost = platform::workspace().frontmostApplication();
            told->push_back({app ? app->processIdentifier : 0, frontmost ? frontmost->processIdentifier : 0});
        });
    ASSERT_TRUE(observation);

    const platform::ProcessId first = machine->launchApplication("com.example.contract.first", "First");
    const platform::ProcessId second = machine->launchApplication("com.example.contract.second", "Second");
    ASSERT_TRUE(eventually([&] { return lists(first) && lists(second); }));
    // A window manager that brings a new window forward (openbox does) does so a moment after it
    // lists it; the activations below must not race with that. Where none does, this waits.
    (void)eventually(
        [&] {
            const platform::ApplicationRef frontmost = workspace.frontmostApplication();
            return frontmost && frontmost->processIdentifier == second;
        },
        platform::seconds(1));
    for (const platform::ProcessId pid : {first, second, first}) {
        if (!machine->activateApplication(pid)) GTEST_SKIP() << "applications come forward by a person's click here";
        ASSERT_TRUE(eventually([&] { return !told->empty() && told->back().app == pid; })) << pid;
        EXPECT_EQ(told->back().frontmost, pid) << "told once frontmostApplication reads as the new one";
    }

    observation.reset();
    const std::size_t before = told->size();
    ASSERT_TRUE(machine->activateApplication(second));
    ASSERT_TRUE(eventually([&] {
        const platform::ApplicationRef frontmost = workspace.frontmostApplication();
        return frontmost && frontmost->processIdentifier == second;
    }));
    machine->runFor(platform::seconds(0.2));
    EXPECT_EQ(told->size(), before) << "nothing is told after the handle ended";
    machine->quitApplication(first);
    machine->quitApplication(second);
}

}  // namespace
}  // namespace contract

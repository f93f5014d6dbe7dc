// The promises of the workspace: a launched application is listed and found by its process
// identifier, a quit one leaves, and the list keeps its identity until it changes.
#include <algorithm>

#include "Platform/System.h"
#include "Platform/Workspace.h"
#include "contract/ContractTest.h"

namespace contract {
namespace {

using WorkspaceContract = ContractTest;

// A null list counts as listing nothing, so callers may pass what the workspace returned without
// checking it first.
bool lists(const platform::ApplicationList& apps, platform::ProcessId pid) {
    return apps &&
           std::any_of(apps->begin(), apps->end(), [&](const auto& app) { return app->processIdentifier == pid; });
}

TEST_F(WorkspaceContract, ALaunchedApplicationIsListedAndFoundAndLeavesWhenItQuits) {
    auto& workspace = platform::workspace();
    platform::ProcessId pid = machine->launchApplication("com.example.contract.app", "Contract App");
    // A launch may show in the list a little later, so the test waits for it. The lookup by
    // process identifier comes after that.
    ASSERT_TRUE(eventually([&] { return lists(workspace.runningApplications(), pid); }));
    auto found = workspace.runningApplication(pid);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->bundleIdentifier, "com.example.contract.app");
    EXPECT_EQ(found->processIdentifier, pid);

    machine->quitApplication(pid);
    // The lookup must come up empty once the list has dropped the application, so the wait comes
    // first.
    ASSERT_TRUE(eventually([&] { return !lists(workspace.runningApplications(), pid); }));
    EXPECT_FALSE(workspace.runningApplication(pid));
}

TEST_F(WorkspaceContract, TheListKeepsItsIdentityUntilItChanges) {
    auto& workspace = platform::workspace();
    platform::ApplicationList first = workspace.runningApplications();
    ASSERT_TRUE(first);
    // Compares the list handles, not their contents: a new list with the same applications would
    // fail.
    EXPECT_EQ(workspace.runningApplications(), first);
    machine->runFor(platform::seconds(0.1));
    EXPECT_EQ(workspace.runningApplications(), first) << "nothing launched or quit";

    platform::ProcessId pid = machine->launchApplication("com.example.contract.other", "Other");
    ASSERT_TRUE(eventually([&] { return lists(workspace.runningApplications(), pid); }));
    platform::ApplicationList second = workspace.runningApplications();
    // The first list is still held here, so the new one can't reuse its address and look like the
    // same list.
    EXPECT_NE(second, first);
    EXPECT_FALSE(lists(first, pid)) << "a snapshot never changes";
    EXPECT_EQ(workspace.runningApplications(), second);
    // Leaves no application of this test running on a real machine.
    machine->quitApplication(pid);
}

TEST_F(WorkspaceContract, TheAgentIsTheCurrentApplication) {
    auto current = platform::workspace().currentApplication();
    ASSERT_TRUE(current);
    // The current application is this very process, so both services must report the same
    // identifier.
    EXPECT_EQ(current->processIdentifier, platform::system().processIdentifier());
}

}  // namespace
}  // namespace contract

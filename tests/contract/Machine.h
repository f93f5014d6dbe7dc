// What a contract test needs of the machine beyond the contract: what a user or the system does
// (launch an application, install an input source, grant trust) and letting the queues run. A
// backend's binding implements it: the simulated desktop's is tests/sim/contract_binding.cpp.
// The suite uses nothing else of a backend, so the same files run on any of them.
#pragma once

#include <memory>
#include <string>

#include "Platform/Dispatch.h"
#include "Platform/Workspace.h"

namespace contract {

class Machine {
public:
    virtual ~Machine() = default;
    // Lets the main queue and every other queue run for this long. The test's thread is the
    // main thread: on a real machine this runs its run loop, in real time.
    virtual void runFor(platform::Duration span) = 0;
    // Starts an application that the workspace will list; its process identifier.
    virtual platform::ProcessId launchApplication(const std::string& bundleIdentifier, const std::string& name) = 0;
    virtual void quitApplication(platform::ProcessId pid) = 0;
    // Brings a launched application forward, as a person does from a task bar; false when the
    // binding cannot (on a Mac only a person's click may).
    virtual bool activateApplication(platform::ProcessId pid) = 0;
    // Installs and enables a keyboard input source that can be selected; false when the
    // binding cannot (a real machine has the sources it has: a case then takes one of those).
    virtual bool installInputSource(const std::string& identifier, const std::string& name) = 0;
    // Grants or withdraws this process's accessibility trust; false when the binding cannot
    // (on a Mac a person does it in System Settings; such cases are skipped without one).
    virtual bool setAccessibilityTrust(bool trusted) = 0;
};

// A fresh machine with its backend installed, for one test.
std::unique_ptr<Machine> makeMachine();

}  // namespace contract

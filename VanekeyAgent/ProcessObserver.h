// A set of registered processes, by process identifier. Plain data; one queue at a time.
#pragma once

#include <set>

#include "Platform/Workspace.h"

class ProcessObserver {
public:
    std::set<platform::ProcessId> registeredProcesses;
};

// The fixture of the contract suite: a fresh machine per test, a bounded wait, and a log that
// background queues may write while the main thread reads (real machines run queues at once).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Dispatch.h"
#include "contract/Machine.h"

namespace contract {

class Log {
public:
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

class ContractTest : public ::testing::Test {
protected:
    std::unique_ptr<Machine> machine = makeMachine();

    // Lets the machine run until the condition holds, at most for the span; whether it held.
    bool eventually(const std::function<bool()>& condition, platform::Duration within = platform::seconds(5)) {
        platform::Time deadline = platform::now() + within;
        while (!condition()) {
            if (platform::now() >= deadline) return false;
            machine->runFor(platform::seconds(0.01));
        }
        return true;
    }
};

}  // namespace contract

// User-defaults suites shared between processes. Safe from any queue; the agent uses them on
// the main queue. Reads hand out shared immutable values, never a copy of the tree.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Dispatch.h"
#include "Platform/Value.h"

namespace platform {

enum class ModifyResult {
    written,    // the new value was stored and written out
    unchanged,  // the change declined (gave no value); nothing was written
    failed      // the store could not be read or written; nothing changed
};

// The change of one guarded read-modify-write: given the key's current value (absent when the
// key holds nothing), give the new value, or nothing to leave the key as it is.
using ValueChange = std::function<std::optional<Value>(const Value* current)>;
// What a write made off the caller's thread tells when it is done.
using ModifyCompletion = std::function<void(ModifyResult result)>;

class UserDefaultsSuite {
public:
    virtual ~UserDefaultsSuite() = default;

    // objectForKey:. Sees what another process wrote as soon as it is on disk.
    virtual std::optional<Value> objectForKey(std::string_view key) = 0;
    // setObject:forKey:. Written out within a second, at synchronize and at termination. Writes
    // are ordered per key by when they were made: a later write of the key by another process
    // wins over this one, even if this one reaches the store after it.
    virtual void setObject(std::string_view key, Value value) = 0;
    // synchronize: writes pending changes now; false when they could not be written.
    virtual bool synchronize() = 0;
    // A read-modify-write of one key, written out at once: the change gets the key's value as
    // the store holds it now (another process's earlier writes included) and gives the new one.
    // What every backend promises is what the platform's preferences give: per key, the last
    // writer wins, and keys the change does not touch are never lost. There is no
    // compare-and-swap between processes: another process's write of the same key between
    // the read and the write may be overwritten. A backend may keep more (the simulator locks
    // the file), but callers rely on no more than this.
    virtual ModifyResult modify(std::string_view key, const ValueChange& change) = 0;
    // modify, with the read, the change and the disk write made off the caller's thread, where
    // the platform's preferences daemon makes them; the completion then runs on the main queue
    // with the outcome, so that whatever must follow the write (telling another process) can.
    // Promises what modify promises. The change runs on that other thread: it must not touch
    // state of the caller's queue.
    virtual void modifyInBackground(std::string_view key, ValueChange change, ModifyCompletion completion) = 0;

    // Work a caller derives from a key's value (an index of a list), made each time the store
    // takes a new value of the key, where it takes it: when another process changed the key,
    // off the caller's thread, as the platform's preferences are told of a change before
    // anyone reads. The first read after a change then finds the work done. Held type-erased:
    // the store knows nothing of what is derived. One derivation per key; a later one replaces
    // it. It runs on any thread and must not touch the store.
    using Derivation = std::function<std::shared_ptr<const void>(const Value* value)>;
    virtual void setDerivation(std::string_view key, Derivation derivation) = 0;
    // What the derivation made of the key's value as the store holds it now; null when nothing
    // was made (no derivation, a pending write of this process). It may come from a newer or
    // older value than a read just before gave: a caller checks that it was made from the
    // value it read.
    virtual std::shared_ptr<const void> derivedForKey(std::string_view key) = 0;
    // The key's value and what the derivation made of it, in one read of the store where the
    // store can (derived is null as derivedForKey gives it). This default reads twice, so the
    // work may be of another value, as derivedForKey's may: the caller checks.
    struct ValueAndDerived {
        std::optional<Value> value;
        std::shared_ptr<const void> derived;
    };
    virtual ValueAndDerived objectAndDerivedForKey(std::string_view key);

    // Has the store read the suite off the caller's thread, where the platform's preferences
    // daemon reads it (with the derivations set so far), then runs `completion` on the main
    // queue. Until then a read on the caller's thread would wait for that read: a caller that
    // must not wait (a key on its way to an application) leaves the settings alone until the
    // completion has run. This default, for a store whose reads never wait, runs it next on
    // the main queue.
    virtual void loadInBackground(Task completion);

    // Typed reads with the platform's coercions; absent for a missing value or another type.
    std::shared_ptr<const Dictionary> dictionaryForKey(std::string_view key);
    std::shared_ptr<const Array> arrayForKey(std::string_view key);
    // stringForKey:: a string as is, a number as its decimal text.
    std::optional<std::string> stringForKey(std::string_view key);
    // boolForKey:: Boolean as is, a number when non-zero, a string as NSString boolValue
    // reads it ("YES", "true", "1"...); otherwise false.
    bool boolForKey(std::string_view key);
    // integerForKey:: an integer as is, a real truncated, a Boolean as 0 or 1, a string by its
    // leading decimal number; otherwise 0.
    std::int64_t integerForKey(std::string_view key);
    // setInteger:forKey:.
    void setInteger(std::string_view key, std::int64_t value);
};
using UserDefaultsRef = std::shared_ptr<UserDefaultsSuite>;

class UserDefaults {
public:
    virtual ~UserDefaults() = default;
    // initWithSuiteName:; null when the suite cannot be opened (no entitlement, no home).
    [[nodiscard]] virtual UserDefaultsRef openSuite(std::string_view suiteName) = 0;
};

UserDefaults& userDefaults();

// boolForKey:'s reading of a value: Boolean as is, a number when non-zero, a string by
// stringBoolValue; otherwise false.
bool boolValue(const Value& value);

// NSString boolValue: skips leading white space, an optional sign and zeros, then true on
// 'Y', 'y', 'T', 't' or a digit 1 to 9.
bool stringBoolValue(std::string_view text);

}  // namespace platform

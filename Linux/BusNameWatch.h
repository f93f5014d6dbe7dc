// Follows which connection owns a well-known name on a bus, the one way the Linux backend
// watches names: it subscribes to the bus's NameOwnerChanged for the name and then asks
// GetNameOwner once. The bus answers in the order it acts, so the question's answer and the
// changes arrive in order and none slips between the subscription and the first answer.
// Made, used and destroyed on one thread; the handler runs on that thread's default context.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace linuxdesktop {

class BusNameWatch {
public:
    // The name's owner (its unique name), or absent when nobody owns it; called with the first
    // answer and with each change after it.
    using OwnerHandler = std::function<void(const std::optional<std::string>& owner)>;

    BusNameWatch(GDBusConnection* bus, std::string name, OwnerHandler handler);
    ~BusNameWatch();
    BusNameWatch(const BusNameWatch&) = delete;
    BusNameWatch& operator=(const BusNameWatch&) = delete;

    const std::string& name() const { return name_; }
    // What the bus said last; absent before its first answer, and when nobody owns the name.
    const std::optional<std::string>& owner() const { return owner_; }
    bool hasAnswered() const { return hasAnswered_; }

    struct Pending;

private:
    void heard(std::optional<std::string> owner);

    GDBusConnection* bus_;
    std::string name_;
    OwnerHandler handler_;
    unsigned subscription_ = 0;
    unsigned long closedHandler_ = 0;
    std::optional<std::string> owner_;
    bool hasAnswered_ = false;
    // The first question, cut off from this object when it goes first.
    std::shared_ptr<Pending> pending_;
};

}  // namespace linuxdesktop

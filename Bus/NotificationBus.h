// The distributed notification centre between processes: the D-Bus session bus, through GDBus.
// A post is a signal that carries the simulated desktop it belongs to (its home folder), so that
// processes of one simulated desktop hear each other and nobody else; the bus itself routes by
// it. Signals are read on GDBus's own thread and handed over through a queue, with a descriptor
// that becomes readable when something waits; the desktop takes them on its own thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Notifications.h"

namespace bus {

struct BusNotification {
    platform::Notification notification;
    bool deliverImmediately = false;
};

class NotificationBus {
public:
    // Joins the session bus for the desktop whose home this is; null, with the reason, when no
    // session bus is reachable.
    static std::unique_ptr<NotificationBus> join(const std::filesystem::path& home, std::string& reason);
    ~NotificationBus();
    NotificationBus(const NotificationBus&) = delete;
    NotificationBus& operator=(const NotificationBus&) = delete;

    // Posts to the other processes of the desktop (this process's own observers are the
    // caller's); true when the bus took it.
    bool publish(const platform::Notification& notification, bool deliverImmediately);
    // Waits until everything published has left this process.
    void flush();

    // What other processes posted since the last call, in the order the bus delivered it.
    std::vector<BusNotification> take();
    // Readable while take() has something; for poll().
    int wakeDescriptor() const;

    // Posts bigger than this (the user information as a binary property list) are not sent,
    // and those that arrive are dropped: a notification is a small message.
    static constexpr std::size_t kMaxUserInfoBytes = std::size_t{64} * 1024;
    // Nor are posts whose name or object is longer than this: both name a thing (a bundle
    // identifier is at most 255 bytes), and a process that sends megabytes in them would have
    // every listener keep and print them.
    static constexpr std::size_t kMaxNameBytes = 4096;
    static constexpr std::size_t kMaxObjectBytes = 4096;

    struct Inbox;

private:
    struct Connection;
    NotificationBus(std::unique_ptr<Connection> connection, std::shared_ptr<Inbox> inbox, std::string home);

    std::unique_ptr<Connection> connection_;
    std::shared_ptr<Inbox> inbox_;
    std::string home_;
};

}  // namespace bus

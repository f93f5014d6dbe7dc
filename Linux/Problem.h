// What went wrong in a call of the Linux backend, said so that a person can act on it: what
// failed and what to do. The one error type of the backend's fallible calls (Result<T>), and
// the one wording of each missing service (services::*). Values; any thread.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace linuxdesktop {

struct Problem {
    std::string failed;  // "no session bus: DBUS_SESSION_BUS_ADDRESS is not set"
    std::string remedy;  // "start the agent inside your desktop session"; may be empty

    // "failed. Remedy" as one line.
    std::string message() const;
    // The same failure with GLib's word for the cause in parentheses ("... (Timeout was reached)").
    static Problem withCause(std::string failed, const GError* cause, std::string remedy);
    bool operator==(const Problem&) const = default;
};

// A value or the problem that kept it away.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::move(value)) {}            // NOLINT(google-explicit-constructor): as returned
    Result(Problem problem) : state_(std::move(problem)) {}  // NOLINT(google-explicit-constructor)

    bool ok() const { return std::holds_alternative<T>(state_); }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<T>(state_); }
    const T& value() const { return std::get<T>(state_); }
    T& operator*() { return value(); }
    T* operator->() { return &value(); }
    const Problem& problem() const { return std::get<Problem>(state_); }

private:
    std::variant<T, Problem> state_;
};

// A call that gives nothing back: absent is success.
using MaybeProblem = std::optional<Problem>;

// The one message for each service the agent needs and does not find, with what to install or
// start. `detail` says what was seen (an address, GLib's error), or is empty.
namespace services {
Problem noDisplay(const std::string& detail);
Problem waylandOnly();
Problem noSessionBus(const std::string& detail);
Problem noAccessibilityBus(const std::string& detail);
Problem noInputMethod(const std::string& detail);
// Said when the service was found but did not answer within its deadline.
std::string silent(const std::string& service, int milliseconds);
}  // namespace services

}  // namespace linuxdesktop

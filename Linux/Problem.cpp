#include "Linux/Problem.h"

#include <cctype>

namespace linuxdesktop {

std::string Problem::message() const {
    if (remedy.empty()) return failed;
    std::string line = failed + ". " + remedy;
    const std::size_t first = failed.size() + 2;
    line[first] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[first])));
    return line;
}

Problem Problem::withCause(std::string failed, const GError* cause, std::string remedy) {
    if (cause != nullptr) failed += std::string(" (") + cause->message + ")";
    return Problem{std::move(failed), std::move(remedy)};
}

namespace services {

namespace {
std::string joined(const char* what, const std::string& detail) {
    return detail.empty() ? std::string(what) : std::string(what) + ": " + detail;
}
}  // namespace

Problem noDisplay(const std::string& detail) {
    return Problem{joined("no X display", detail), "the agent needs an X11 session (or Xvfb, package xvfb)"};
}

Problem waylandOnly() {
    return Problem{
        "this is a Wayland session, and the agent needs an X11 session: under Wayland no program may "
        "hold back the keys of another or see its clicks",
        "log in to an X11 (\"Xorg\") session and start it there"};
}

Problem noSessionBus(const std::string& detail) {
    return Problem{joined("no session bus", detail),
                   "start the agent inside your desktop session, or under dbus-run-session (package dbus-daemon)"};
}

Problem noAccessibilityBus(const std::string& detail) {
    return Problem{joined("no accessibility bus", detail),
                   "install at-spi2-core (desktop sessions start its at-spi-bus-launcher), or unset "
                   "AT_SPI_BUS_ADDRESS when it names a bus that is gone"};
}

Problem noInputMethod(const std::string& detail) {
    return Problem{joined("no IBus", detail),
                   "install the packages ibus and ibus-libpinyin (or your engine), then start `ibus-daemon -d`; "
                   "a daemon that is stopped or stuck: `ibus-daemon -d -r`"};
}

std::string silent(const std::string& service, int milliseconds) {
    return service + " did not answer within " + std::to_string(milliseconds) + " ms";
}

}  // namespace services

}  // namespace linuxdesktop

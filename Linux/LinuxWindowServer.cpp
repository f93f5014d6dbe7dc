#include "Linux/LinuxWindowServer.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace linuxdesktop {

namespace {

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    auto reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    if (reply == nullptr) return XCB_NONE;
    xcb_atom_t found = reply->atom;
    std::free(reply);
    return found;
}

std::optional<std::string> property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
                                    std::uint8_t* format = nullptr) {
    auto reply =
        xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, name, type, 0, 1 << 16), nullptr);
    if (reply == nullptr) return std::nullopt;
    std::optional<std::string> bytes;
    if (reply->type != XCB_NONE) {
        bytes = std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                            static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        if (format) *format = reply->format;
    }
    std::free(reply);
    return bytes;
}

std::vector<std::uint32_t> words(const std::optional<std::string>& bytes) {
    std::vector<std::uint32_t> out;
    if (!bytes) return out;
    out.resize(bytes->size() / 4);
    if (!out.empty()) std::memcpy(out.data(), bytes->data(), out.size() * 4);
    return out;
}

}  // namespace

LinuxWindowServer::~LinuxWindowServer() {
    if (connection_) xcb_disconnect(connection_);
}

bool LinuxWindowServer::connect() {
    if (connection_ && xcb_connection_has_error(connection_) == 0) return true;
    if (connection_) xcb_disconnect(connection_);
    int screen = 0;
    connection_ = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(connection_) != 0) {
        xcb_disconnect(connection_);
        connection_ = nullptr;
        return false;
    }
    auto iterator = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screen && iterator.rem > 0; ++i) xcb_screen_next(&iterator);
    root_ = iterator.data->root;
    return true;
}

std::optional<platform::Value> LinuxWindowServer::copyWindowList(std::uint32_t, std::uint32_t) {
    std::lock_guard lock(mutex_);
    if (!connect()) return std::nullopt;
    const xcb_atom_t stacking = atom(connection_, "_NET_CLIENT_LIST_STACKING");
    const xcb_atom_t pidAtom = atom(connection_, "_NET_WM_PID");
    const xcb_atom_t nameAtom = atom(connection_, "_NET_WM_NAME");
    const xcb_atom_t utf8 = atom(connection_, "UTF8_STRING");
    auto list = property(connection_, root_, stacking, XCB_ATOM_WINDOW);
    if (!list) return std::nullopt;
    auto windows = words(list);
    platform::Array out;
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        platform::Dictionary window{{"kCGWindowNumber", platform::Value(static_cast<std::int64_t>(*it))},
                                    {"kCGWindowLayer", platform::Value(std::int64_t{0})}};
        auto pid = words(property(connection_, *it, pidAtom, XCB_ATOM_CARDINAL));
        if (!pid.empty()) window.emplace("kCGWindowOwnerPID", platform::Value(static_cast<std::int64_t>(pid.front())));
        if (auto klass = property(connection_, *it, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
            auto nul = klass->find('\0');
            if (nul != std::string::npos) {
                std::string name = klass->substr(nul + 1);
                if (auto end = name.find('\0'); end != std::string::npos) name.resize(end);
                window.emplace("kCGWindowOwnerName", platform::Value(std::move(name)));
            }
        }
        auto title = property(connection_, *it, nameAtom, utf8);
        if (!title) title = property(connection_, *it, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
        if (title) window.emplace("kCGWindowName", platform::Value(*title));
        out.emplace_back(std::move(window));
    }
    return platform::Value(std::move(out));
}

bool LinuxWindowServer::captureImage(platform::Rect, std::uint32_t, std::uint32_t, std::uint32_t) {
    std::lock_guard lock(mutex_);
    if (!connect()) return false;
    auto reply = xcb_get_image_reply(
        connection_, xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, 0, 0, 1, 1, ~0u), nullptr);
    if (reply == nullptr) return false;
    std::free(reply);
    return true;
}

}  // namespace linuxdesktop

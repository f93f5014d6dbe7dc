#include "Linux/LinuxWorkspace.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "Linux/BusNameWatch.h"
#include "Linux/LinuxAccessibilitySettings.h"
#include "Linux/LinuxDispatch.h"

namespace linuxdesktop {

namespace {

std::optional<std::string> executableOf(platform::ProcessId pid) {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error) return std::nullopt;
    return path.string();
}

// The name a process gives itself (/proc/PID/comm), for one without a window class.
std::optional<std::string> commandOf(platform::ProcessId pid) {
    gchar* contents = nullptr;
    std::string file = "/proc/" + std::to_string(pid) + "/comm";
    if (!g_file_get_contents(file.c_str(), &contents, nullptr, nullptr)) return std::nullopt;
    std::string name(contents);
    g_free(contents);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    if (name.empty()) return std::nullopt;
    return name;
}

}  // namespace

std::vector<platform::RunningApplication> applicationsOfWindows(std::span<const ClientWindow> windows) {
    std::vector<platform::RunningApplication> apps;
    for (const auto& window : windows) {
        if (window.pid <= 0) continue;
        if (std::any_of(apps.begin(), apps.end(),
                        [&](const auto& app) { return app.processIdentifier == window.pid; })) {
            continue;
        }
        platform::RunningApplication app;
        app.processIdentifier = window.pid;
        app.bundleIdentifier = window.gtkApplicationId ? window.gtkApplicationId : window.wmClass;
        app.localizedName = window.wmClass;
        app.executablePath = window.executablePath;
        apps.push_back(std::move(app));
    }
    return apps;
}

struct LinuxWorkspace::Atoms {
    xcb_atom_t clientList = XCB_NONE;
    xcb_atom_t activeWindow = XCB_NONE;
    xcb_atom_t wmPid = XCB_NONE;
    xcb_atom_t gtkApplicationId = XCB_NONE;
    xcb_atom_t utf8String = XCB_NONE;
    xcb_atom_t supportingWmCheck = XCB_NONE;
};

// One of the companion's names on the session bus, and the process that owns it.
struct LinuxWorkspace::BusName {
    std::string name;
    std::unique_ptr<BusNameWatch> watch;
    std::optional<std::string> owner;
    std::optional<platform::ProcessId> pid;
    int pendingQuestions = 0;
};

namespace {

xcb_atom_t internAtom(xcb_connection_t* connection, std::string_view name) {
    auto cookie = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data());
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (reply == nullptr) return XCB_NONE;
    xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

// A property's bytes; absent when the window or the property is not there (an error reply is
// simply no answer: the window may have gone meanwhile).
std::optional<std::string> propertyBytes(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                                         xcb_atom_t type, std::uint8_t* format = nullptr) {
    if (property == XCB_NONE) return std::nullopt;
    auto cookie = xcb_get_property(connection, 0, window, property, type, 0, 1 << 16);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr);
    if (reply == nullptr) return std::nullopt;
    std::optional<std::string> bytes;
    if (reply->type != XCB_NONE) {
        const auto* data = static_cast<const char*>(xcb_get_property_value(reply));
        const int length = xcb_get_property_value_length(reply);
        bytes = std::string(data, static_cast<std::size_t>(std::max(length, 0)));
        if (format) *format = reply->format;
    }
    std::free(reply);
    return bytes;
}

std::vector<std::uint32_t> propertyWords(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                                         xcb_atom_t type) {
    std::uint8_t format = 0;
    auto bytes = propertyBytes(connection, window, property, type, &format);
    std::vector<std::uint32_t> words;
    if (!bytes || format != 32) return words;
    words.resize(bytes->size() / 4);
    if (!words.empty()) std::memcpy(words.data(), bytes->data(), words.size() * 4);
    return words;
}

std::optional<std::string> textProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                                        xcb_atom_t type) {
    auto bytes = propertyBytes(connection, window, property, type);
    if (!bytes) return std::nullopt;
    if (auto nul = bytes->find('\0'); nul != std::string::npos) bytes->resize(nul);
    if (bytes->empty()) return std::nullopt;
    return bytes;
}

// WM_CLASS holds the instance and the class, each ended by a NUL.
std::optional<std::string> windowClass(xcb_connection_t* connection, xcb_window_t window) {
    auto bytes = propertyBytes(connection, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    if (!bytes) return std::nullopt;
    auto nul = bytes->find('\0');
    if (nul == std::string::npos) return std::nullopt;
    std::string klass = bytes->substr(nul + 1);
    if (auto end = klass.find('\0'); end != std::string::npos) klass.resize(end);
    if (klass.empty()) return std::nullopt;
    return klass;
}

}  // namespace

LinuxWorkspace::LinuxWorkspace(platform::RunningApplication agent, std::vector<std::string> companionNames)
    : agent_(std::make_shared<const platform::RunningApplication>(std::move(agent))) {
    for (auto& name : companionNames) {
        auto busName = std::make_unique<BusName>();
        busName->name = std::move(name);
        busNames_.push_back(std::move(busName));
    }
    publish();
}

LinuxWorkspace::~LinuxWorkspace() {
    busNames_.clear();
    if (bus_) g_object_unref(bus_);
    if (displayWatch_ != 0) g_source_remove(displayWatch_);
    if (connection_) xcb_disconnect(connection_);
}

MaybeProblem LinuxWorkspace::connectDisplay() {
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        const char* display = std::getenv("DISPLAY");
        return services::noDisplay(std::string(display ? display : "(DISPLAY is not set)") + " cannot be opened");
    }
    auto iterator = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && iterator.rem > 0; ++i) xcb_screen_next(&iterator);
    connection_ = connection;
    root_ = iterator.data->root;
    atoms_ = std::make_unique<Atoms>();
    atoms_->clientList = internAtom(connection_, "_NET_CLIENT_LIST");
    atoms_->activeWindow = internAtom(connection_, "_NET_ACTIVE_WINDOW");
    atoms_->wmPid = internAtom(connection_, "_NET_WM_PID");
    atoms_->gtkApplicationId = internAtom(connection_, "_GTK_APPLICATION_ID");
    atoms_->utf8String = internAtom(connection_, "UTF8_STRING");
    atoms_->supportingWmCheck = internAtom(connection_, "_NET_SUPPORTING_WM_CHECK");
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection_);
    // Before the other sources of the main loop: a change of the active window that is already
    // here is applied before a key or click event of the same turn asks who is in front.
    displayWatch_ = g_unix_fd_add_full(
        G_PRIORITY_HIGH, xcb_get_file_descriptor(connection_), G_IO_IN,
        [](gint, GIOCondition, gpointer self) -> gboolean {
            auto& workspace = *static_cast<LinuxWorkspace*>(self);
            if (workspace.takeDisplayEvents()) return G_SOURCE_CONTINUE;
            workspace.displayWatch_ = 0;
            if (workspace.displayLostHandler_) workspace.displayLostHandler_();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    refresh();
    // What came with the first look's replies.
    takeDisplayEvents();
    return std::nullopt;
}

bool LinuxWorkspace::takeDisplayEvents() {
    // The replies a refresh waits for may bring events along, which then wait in xcb's
    // queue with nothing left to read on the socket: the loop takes them before it
    // returns to the main loop.
    for (;;) {
        bool listChanged = false;
        bool activeChanged = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            const std::uint8_t type = event->response_type & 0x7f;
            if (type == XCB_PROPERTY_NOTIFY) {
                const auto* property = reinterpret_cast<xcb_property_notify_event_t*>(event);
                const auto& atoms = *atoms_;
                listChanged =
                    listChanged || property->atom == atoms.clientList || property->atom == atoms.supportingWmCheck;
                activeChanged = activeChanged || property->atom == atoms.activeWindow;
            } else if (type == XCB_FOCUS_IN) {
                activeChanged = true;
            } else if (type == XCB_MAP_NOTIFY || type == XCB_UNMAP_NOTIFY || type == XCB_DESTROY_NOTIFY) {
                // Without a window manager's list the top-level windows are the list.
                listChanged = listChanged || !hasClientList_;
                activeChanged = activeChanged || !hasClientList_;
            }
            std::free(event);
        }
        if (xcb_connection_has_error(connection_) != 0) return false;
        if (listChanged) {
            refresh();
        } else if (activeChanged) {
            // Only who is in front: one property read, not the whole list.
            readActive();
            publish();
        } else {
            break;
        }
    }
    return true;
}

void LinuxWorkspace::readWindows() {
    std::vector<std::uint32_t> windows = propertyWords(connection_, root_, atoms_->clientList, XCB_ATOM_WINDOW);
    hasClientList_ = !propertyWords(connection_, root_, atoms_->supportingWmCheck, XCB_ATOM_WINDOW).empty();
    if (!hasClientList_) {
        // No window manager: the mapped children of the root, bottom to top.
        windows.clear();
        auto tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr);
        if (tree) {
            const xcb_window_t* children = xcb_query_tree_children(tree);
            for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
                auto attributes = xcb_get_window_attributes_reply(
                    connection_, xcb_get_window_attributes(connection_, children[i]), nullptr);
                if (attributes) {
                    if (attributes->map_state == XCB_MAP_STATE_VIEWABLE && !attributes->override_redirect) {
                        windows.push_back(children[i]);
                    }
                    std::free(attributes);
                }
            }
            std::free(tree);
        }
    }
    std::vector<ClientWindow> clients;
    // The focus events of every client come here too: the keyboard's owner changes at the
    // focus event, and the window manager's _NET_ACTIVE_WINDOW follows it only later.
    const std::uint32_t focusMask = XCB_EVENT_MASK_FOCUS_CHANGE;
    for (std::uint32_t window : windows) {
        xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &focusMask);
        ClientWindow client;
        auto pid = propertyWords(connection_, window, atoms_->wmPid, XCB_ATOM_CARDINAL);
        if (!pid.empty()) client.pid = static_cast<platform::ProcessId>(pid.front());
        client.gtkApplicationId = textProperty(connection_, window, atoms_->gtkApplicationId, atoms_->utf8String);
        client.wmClass = windowClass(connection_, window);
        if (client.pid > 0) {
            client.executablePath = executableOf(client.pid);
            if (!client.wmClass) client.wmClass = commandOf(client.pid);
        }
        clients.push_back(std::move(client));
    }
    windowApps_ = applicationsOfWindows(clients);
}

void LinuxWorkspace::readActive() {
    activePid_.reset();
    // The window with the keyboard's focus, up to the first one that names its process: the
    // application that gets the keys now.
    xcb_window_t focused = XCB_NONE;
    if (auto focus = xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)) {
        focused = focus->focus;
        std::free(focus);
    }
    for (int depth = 0;
         focused != XCB_NONE && focused != XCB_INPUT_FOCUS_POINTER_ROOT && focused != root_ && depth < 32; ++depth) {
        auto pid = propertyWords(connection_, focused, atoms_->wmPid, XCB_ATOM_CARDINAL);
        if (!pid.empty()) {
            activePid_ = static_cast<platform::ProcessId>(pid.front());
            return;
        }
        auto tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, focused), nullptr);
        if (!tree) break;
        focused = tree->parent;
        std::free(tree);
    }
    // The focus on the root or a window that names no process: what the window manager says.
    if (!hasClientList_) return;
    auto words = propertyWords(connection_, root_, atoms_->activeWindow, XCB_ATOM_WINDOW);
    if (words.empty() || words.front() == XCB_NONE) return;
    auto pid = propertyWords(connection_, words.front(), atoms_->wmPid, XCB_ATOM_CARDINAL);
    if (!pid.empty()) activePid_ = static_cast<platform::ProcessId>(pid.front());
}

void LinuxWorkspace::refresh() {
    if (connection_ != nullptr && xcb_connection_has_error(connection_) == 0) {
        readWindows();
        readActive();
    }
    publish();
}

void LinuxWorkspace::publish() {
    // The agent, the processes with windows, then the companion's names: one entry per process.
    std::vector<platform::RunningApplication> wanted{*agent_};
    for (const auto& app : windowApps_) {
        if (app.processIdentifier != agent_->processIdentifier) wanted.push_back(app);
    }
    for (const auto& busName : busNames_) {
        if (!busName->pid) continue;
        // A companion with a window is the application of its name on the bus.
        auto it = std::find_if(wanted.begin(), wanted.end(),
                               [&](const auto& app) { return app.processIdentifier == *busName->pid; });
        platform::RunningApplication app;
        app.processIdentifier = *busName->pid;
        app.bundleIdentifier = busName->name;
        app.localizedName = it != wanted.end() && it->localizedName ? it->localizedName : commandOf(*busName->pid);
        app.executablePath = executableOf(*busName->pid);
        if (it != wanted.end()) {
            *it = std::move(app);
        } else {
            wanted.push_back(std::move(app));
        }
    }
    auto current = apps_.load(std::memory_order_acquire);
    const bool same = current && current->size() == wanted.size() &&
                      std::equal(current->begin(), current->end(), wanted.begin(),
                                 [](const auto& held, const auto& app) { return *held == app; });
    if (!same) {
        auto list = std::make_shared<std::vector<platform::ApplicationRef>>();
        for (auto& app : wanted) list->push_back(std::make_shared<const platform::RunningApplication>(std::move(app)));
        apps_.store(std::move(list), std::memory_order_release);
        current = apps_.load(std::memory_order_acquire);
    }
    platform::ApplicationRef front;
    if (activePid_) {
        for (const auto& app : *current) {
            if (app->processIdentifier == *activePid_) front = app;
        }
    }
    const platform::ApplicationRef before = frontmost_.exchange(front, std::memory_order_acq_rel);
    const bool changed = (before ? before->processIdentifier : -1) != (front ? front->processIdentifier : -1) ||
                         (before && front && before->bundleIdentifier != front->bundleIdentifier);
    if (changed) frontmostObservers_.tell(front);
}

platform::ObservationRef LinuxWorkspace::observeFrontmostApplication(
    std::function<void(const platform::ApplicationRef&)> handler) {
    return frontmostObservers_.add(std::move(handler));
}

platform::ApplicationRef LinuxWorkspace::runningApplication(platform::ProcessId pid) {
    auto apps = runningApplications();
    for (const auto& app : *apps) {
        if (app->processIdentifier == pid) return app;
    }
    return nullptr;
}

void LinuxWorkspace::watchSessionBus(GDBusConnection* bus) {
    if (bus == nullptr || bus_ != nullptr) return;
    bus_ = static_cast<GDBusConnection*>(g_object_ref(bus));
    for (const auto& busName : busNames_) {
        busName->watch = std::make_unique<BusNameWatch>(
            bus_, busName->name, [this, watched = busName.get()](const std::optional<std::string>& owner) {
                watched->owner = owner;
                if (owner) {
                    askOwnerProcess(*watched);
                    return;
                }
                if (!watched->pid) return;
                watched->pid.reset();
                publish();
            });
    }
    publish();
}

void LinuxWorkspace::askOwnerProcess(BusName& watched) {
    // Asked without waiting: the answer comes on the main context. -1 when the bus cannot tell,
    // which still counts as running.
    struct Question {
        std::weak_ptr<bool> isAlive;
        LinuxWorkspace* workspace;
        BusName* watched;
        std::string owner;
    };
    ++watched.pendingQuestions;
    g_dbus_connection_call(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
        g_variant_new("(s)", watched.owner->c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Question> question(static_cast<Question*>(data));
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            platform::ProcessId pid = -1;
            if (reply != nullptr) {
                guint32 found = 0;
                g_variant_get(reply, "(u)", &found);
                g_variant_unref(reply);
                pid = static_cast<platform::ProcessId>(found);
            }
            if (question->isAlive.expired()) return;
            BusName& asked = *question->watched;
            --asked.pendingQuestions;
            // An owner that has gone or changed since is no answer about the name now.
            if (asked.owner != question->owner) return;
            asked.pid = pid;
            question->workspace->hasSeenCompanion_ = true;
            question->workspace->publish();
        },
        new Question{isAlive_, this, &watched, *watched.owner});
}

bool LinuxWorkspace::knowsCompanions() const {
    return std::all_of(busNames_.begin(), busNames_.end(), [](const auto& busName) {
        return busName->watch && busName->watch->hasAnswered() && busName->pendingQuestions == 0;
    });
}

bool LinuxWorkspace::openURL(std::string_view url) {
    requireMainThread("NSWorkspace openURL:");
    // The pane of accessibility trust has no Linux counterpart: the user is asked instead.
    if (isAccessibilitySettingsURL(url)) return offerToTurnOnAccessibility(bus_);
    const std::string address(url);
    if (address.find('\0') != std::string::npos) return false;
    // What GLib takes for a URI: a scheme, a colon and the rest.
    gchar* scheme = g_uri_parse_scheme(address.c_str());
    if (scheme == nullptr) return false;
    g_free(scheme);
    GError* error = nullptr;
    const gboolean launched = g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error);
    if (error) g_error_free(error);
    return launched != FALSE;
}

void LinuxWorkspace::revealInFileViewer(std::span<const std::string> paths) {
    requireMainThread("NSWorkspace activateFileViewerSelectingURLs:");
    if (bus_ == nullptr || paths.empty()) return;
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& path : paths) {
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        if (uri == nullptr) continue;
        g_variant_builder_add(&uris, "s", uri);
        g_free(uri);
    }
    // Asynchronous: a file manager that is slow to start never holds the main queue.
    g_dbus_connection_call(bus_, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

}  // namespace linuxdesktop

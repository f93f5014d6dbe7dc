#include "DesktopHarness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace desktoptest {

namespace {

// How long an ended process's output may take to reach its end (a descendant holding the pipe).
constexpr auto kOutputAfterExit = std::chrono::seconds(10);

std::string environmentOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// Blocks SIGPIPE for the harness: a child that ends while we write to it must not end the test.
const bool kIgnorePipe = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

}  // namespace

Process::Process(std::vector<std::string> argv, const std::map<std::string, std::string>& environment) {
    name_ = argv.empty() ? std::string() : argv.front();
    std::array<int, 2> in{};
    std::array<int, 2> out{};
    std::array<int, 2> err{};
    if (pipe2(in.data(), O_CLOEXEC) != 0 || pipe2(out.data(), O_CLOEXEC) != 0 || pipe2(err.data(), O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (auto& word : argv) {
        args.push_back(word.data());
    }
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    }
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (const auto& [key, value] : environment) {
            if (value.empty()) {
                unsetenv(key.c_str());
            } else {
                setenv(key.c_str(), value.c_str(), 1);
            }
        }
        // A process group of its own, so that a test that ends it ends what it started too.
        setpgid(0, 0);
        execvp(args[0], args.data());
        std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    input_ = in[1];
    outReader_ = std::thread([this, fd = out[0]] { read(fd, false); });
    errReader_ = std::thread([this, fd = err[0]] { read(fd, true); });
}

Process::~Process() {
    if (input_ >= 0) {
        close(input_);
    }
    if (!waitForExit(0ms)) {
        kill(-pid_, SIGTERM);
        if (!waitForExit(2s)) {
            kill(-pid_, SIGKILL);
            waitForExit(2s);
        }
    }
    outReader_.join();
    errReader_.join();
}

void Process::read(int fd, bool isStderr) {
    std::string pending;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        pending.append(buffer.data(), static_cast<std::size_t>(got));
        std::size_t end = 0;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::lock_guard lock(mutex_);
            (isStderr ? err_ : out_).push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
            changed_.notify_all();
        }
    }
    close(fd);
    const std::lock_guard lock(mutex_);
    if (!pending.empty()) {
        (isStderr ? err_ : out_).push_back(pending);
    }
    (isStderr ? errClosed_ : outClosed_) = true;
    changed_.notify_all();
}

std::optional<Process::Found> Process::waitForLine(const std::function<bool(const std::string&)>& predicate,
                                                   std::chrono::milliseconds wait, std::size_t from, bool fromStderr) {
    std::unique_lock lock(mutex_);
    const auto deadline = Clock::now() + wait;
    std::size_t next = from;
    for (;;) {
        const auto& lines = fromStderr ? err_ : out_;
        for (; next < lines.size(); ++next) {
            if (predicate(lines[next])) {
                return Found{next, lines[next]};
            }
        }
        // A stream that ended gives no more lines.
        if ((fromStderr ? errClosed_ : outClosed_) || changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            const auto& after = fromStderr ? err_ : out_;
            for (; next < after.size(); ++next) {
                if (predicate(after[next])) {
                    return Found{next, after[next]};
                }
            }
            return std::nullopt;
        }
    }
}

std::size_t Process::lineCount(bool fromStderr) {
    const std::lock_guard lock(mutex_);
    return (fromStderr ? err_ : out_).size();
}

std::vector<std::string> Process::lines(bool fromStderr) {
    std::unique_lock lock(mutex_);
    // Once the process has ended, its whole output: what it wrote last may still be on its way
    // through the pipe to the reading thread. A descendant that holds the pipe open is given a
    // bound.
    if (status_) {
        changed_.wait_for(lock, kOutputAfterExit, [&] { return fromStderr ? errClosed_ : outClosed_; });
    }
    return fromStderr ? err_ : out_;
}

std::optional<int> Process::waitForExit(std::chrono::milliseconds wait) {
    if (status_) {
        return status_;
    }
    const auto deadline = Clock::now() + wait;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // What it wrote last may still be on its way through the readers: the lines are whole
            // once both pipes have closed (within the wait, as a child it left may hold them).
            std::unique_lock lock(mutex_);
            changed_.wait_until(lock, std::max(deadline, Clock::now() + 1s),
                                [this] { return outClosed_ && errClosed_; });
            return status_;
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(10ms);
    }
}

bool Process::running() { return !waitForExit(0ms).has_value(); }

void Process::signal(int number) {
    if (running()) {
        kill(pid_, number);
    }
}

std::string Process::transcript() {
    const std::lock_guard lock(mutex_);
    std::ostringstream text;
    text << "--- " << name_ << " stdout\n";
    for (const auto& line : out_) {
        text << line << '\n';
    }
    text << "--- " << name_ << " stderr\n";
    for (const auto& line : err_) {
        text << line << '\n';
    }
    return text.str();
}

CommandResult runCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment) {
    Process process(argv, environment);
    CommandResult result;
    result.status = process.waitForExit(30s).value_or(-1);
    for (const auto& line : process.lines()) {
        result.output += line + '\n';
    }
    if (result.status != 0) {
        for (const auto& line : process.lines(true)) {
            result.output += line + '\n';
        }
    }
    return result;
}

XInput::XInput() {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) {
        throw std::runtime_error("no X display: run inside scripts/desktop-session.sh");
    }
}

XInput::~XInput() { XCloseDisplay(display_); }

void XInput::moveTo(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
}

void XInput::click(int x, int y, const std::vector<unsigned long>& heldKeysyms, std::chrono::milliseconds hold) {
    moveTo(x, y);
    for (const auto keysym : heldKeysyms) {
        key(keysym, true);
    }
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XSync(display_, False);
    std::this_thread::sleep_for(hold);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
    for (auto keysym = heldKeysyms.rbegin(); keysym != heldKeysyms.rend(); ++keysym) {
        key(*keysym, false);
    }
}

void XInput::key(unsigned long keysym, bool down) {
    const KeyCode code = XKeysymToKeycode(display_, keysym);
    if (code == 0) {
        throw std::runtime_error("no key for keysym " + std::to_string(keysym));
    }
    XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
    XSync(display_, False);
}

void XInput::keyDown(unsigned long keysym) { key(keysym, true); }
void XInput::keyUp(unsigned long keysym) { key(keysym, false); }

void XInput::tap(unsigned long keysym, const std::vector<unsigned long>& modifiers) {
    for (const auto modifier : modifiers) {
        key(modifier, true);
    }
    key(keysym, true);
    key(keysym, false);
    for (auto modifier = modifiers.rbegin(); modifier != modifiers.rend(); ++modifier) {
        key(*modifier, false);
    }
}

EngineWatch::EngineWatch() {
    const std::string address = environmentOr("IBUS_ADDRESS", "");
    if (address.empty()) {
        throw std::runtime_error("no IBUS_ADDRESS: run inside scripts/desktop-session.sh");
    }
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
        g_main_context_pop_thread_default(context_);
        const std::string message = error != nullptr ? error->message : "unknown";
        g_clear_error(&error);
        throw std::runtime_error("IBus bus: " + message);
    }
    subscription_ = g_dbus_connection_signal_subscribe(
        connection_, nullptr, "org.freedesktop.IBus", "GlobalEngineChanged", "/org/freedesktop/IBus", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters, gpointer data) {
            const auto at = Clock::now();
            const char* name = nullptr;
            g_variant_get(parameters, "(&s)", &name);
            auto* self = static_cast<EngineWatch*>(data);
            const std::lock_guard lock(self->mutex_);
            self->changes_.emplace_back(name, at);
            self->changed_.notify_all();
        },
        this, nullptr);
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
}

EngineWatch::~EngineWatch() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_dbus_connection_signal_unsubscribe(connection_, subscription_);
    g_object_unref(connection_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

std::string EngineWatch::current() {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.IBus", "/org/freedesktop/IBus",
                                                  "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", "org.freedesktop.IBus", "GlobalEngine"),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (reply == nullptr) {
        g_clear_error(&error);
        return {};
    }
    // An IBusEngineDesc serialised: (sa{sv}ssss...) inside variants; the name is its third field.
    GVariant* description = nullptr;
    g_variant_get(reply, "(v)", &description);
    while (g_variant_is_of_type(description, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(description);
        g_variant_unref(description);
        description = inner;
    }
    std::string name;
    if (g_variant_is_of_type(description, G_VARIANT_TYPE_TUPLE) && g_variant_n_children(description) > 2) {
        GVariant* field = g_variant_get_child_value(description, 2);
        if (g_variant_is_of_type(field, G_VARIANT_TYPE_STRING)) {
            name = g_variant_get_string(field, nullptr);
        }
        g_variant_unref(field);
    }
    g_variant_unref(description);
    g_variant_unref(reply);
    return name;
}

void EngineWatch::request(const std::string& engine) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.IBus", "/org/freedesktop/IBus", "org.freedesktop.IBus", "SetGlobalEngine",
        g_variant_new("(s)", engine.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
        const std::string message = error != nullptr ? error->message : "unknown";
        g_clear_error(&error);
        throw std::runtime_error("SetGlobalEngine " + engine + ": " + message);
    }
    g_variant_unref(reply);
}

void EngineWatch::select(const std::string& engine) {
    if (current() == engine) {
        return;
    }
    const std::size_t from = changes().size();
    request(engine);
    // Returns once its own change was heard, so that a test counts only the changes after it.
    if (!changedTo(engine, from, kEffectWait)) {
        throw std::runtime_error("IBus never told of the change to " + engine);
    }
}

std::optional<Clock::time_point> EngineWatch::waitFor(const std::string& engine, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    std::unique_lock lock(mutex_);
    const std::size_t seen = changes_.size();
    lock.unlock();
    if (current() == engine) {
        return Clock::now();
    }
    lock.lock();
    std::size_t next = seen;
    for (;;) {
        for (; next < changes_.size(); ++next) {
            if (changes_[next].first == engine) {
                return changes_[next].second;
            }
        }
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            lock.unlock();
            return current() == engine ? std::optional(Clock::now()) : std::nullopt;
        }
    }
}

std::optional<Clock::time_point> EngineWatch::changedTo(const std::string& engine, std::size_t from,
                                                        std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    const bool found = changed_.wait_for(lock, wait, [&] {
        for (std::size_t i = from; i < changes_.size(); ++i) {
            if (changes_[i].first == engine) {
                from = i;
                return true;
            }
        }
        return false;
    });
    return found ? std::optional(changes_[from].second) : std::nullopt;
}

std::vector<std::pair<std::string, Clock::time_point>> EngineWatch::changes() {
    const std::lock_guard lock(mutex_);
    return changes_;
}

TestApp::TestApp(const std::string& appId, const std::map<std::string, std::string>& environment)
    : process_({VANEKEY_TEST_APP, "--app-id", appId, "--title", appId}, environment) {
    if (!process_.waitForLine([](const std::string& line) { return line == "ready"; }, 10s)) {
        throw std::runtime_error("the test application did not come up:\n" + process_.transcript());
    }
}

TestApp::Field TestApp::field(const std::string& id) {
    std::optional<Field> found;
    for (const auto& line : process_.lines()) {
        std::istringstream words(line);
        std::string kind;
        std::string name;
        Field field;
        if (words >> kind >> name >> field.x >> field.y >> field.width >> field.height && kind == "field" &&
            name == id) {
            found = field;
        }
    }
    if (!found) {
        throw std::runtime_error("the test application has no field " + id);
    }
    return *found;
}

long long TestApp::focus(XInput& input, const std::string& id) {
    const std::string prefix = "focus " + id + " ";
    // Already focused, the click changes nothing the application reports.
    std::optional<long long> focusedAt;
    for (const auto& line : process_.lines()) {
        if (line.rfind(prefix, 0) == 0) {
            focusedAt = std::stoll(line.substr(prefix.size()));
        } else if (line.rfind("focus ", 0) == 0 || line.rfind("blur ", 0) == 0) {
            focusedAt.reset();
        }
    }
    const std::size_t from = process_.lineCount();
    const Field place = field(id);
    input.click(place.centerX(), place.centerY());
    if (focusedAt) {
        return *focusedAt;
    }
    const auto found =
        process_.waitForLine([&](const std::string& line) { return line.rfind(prefix, 0) == 0; }, kEffectWait, from);
    if (!found) {
        throw std::runtime_error("field " + id + " did not take the focus:\n" + process_.transcript());
    }
    return std::stoll(found->line.substr(prefix.size()));
}

std::optional<TestApp::Text> TestApp::waitForTextMatching(const std::string& id,
                                                          const std::function<bool(const std::string&)>& matches,
                                                          std::chrono::milliseconds wait) {
    const std::string prefix = "text " + id + " ";
    // From the field's latest text on: what it holds now, and what it gets next.
    std::size_t from = 0;
    const auto lines = process_.lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind(prefix, 0) == 0) {
            from = i;
        }
    }
    std::optional<Text> result;
    process_.waitForLine(
        [&](const std::string& line) {
            if (line.rfind(prefix, 0) != 0) {
                return false;
            }
            const std::size_t space = line.find(' ', prefix.size());
            const std::string text = space == std::string::npos ? std::string() : line.substr(space + 1);
            if (!matches(text)) {
                return false;
            }
            result = Text{text, std::stoll(line.substr(prefix.size(), space - prefix.size()))};
            return true;
        },
        wait, from);
    return result;
}

std::optional<TestApp::Text> TestApp::waitForTextEnding(const std::string& id, const std::string& suffix,
                                                        std::chrono::milliseconds wait) {
    return waitForTextMatching(
        id,
        [&](const std::string& text) {
            return text.size() >= suffix.size() &&
                   text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
        },
        wait);
}

std::optional<TestApp::Text> TestApp::waitForText(const std::string& id, const std::string& expected,
                                                  std::chrono::milliseconds wait) {
    return waitForTextMatching(
        id, [&](const std::string& text) { return text == expected; }, wait);
}

std::string TestApp::text(const std::string& id) {
    const std::string prefix = "text " + id + " ";
    std::string text;
    for (const auto& line : process_.lines()) {
        if (line.rfind(prefix, 0) == 0) {
            const std::size_t space = line.find(' ', prefix.size());
            text = space == std::string::npos ? std::string() : line.substr(space + 1);
        }
    }
    return text;
}

std::string agentProgram() { return VANEKEY_AGENT_PROGRAM; }
std::string companionProgram() { return VANEKEY_COMPANION_PROGRAM; }

std::string settingsPath() {
    const std::string config = environmentOr("XDG_CONFIG_HOME", environmentOr("HOME", "") + "/.config");
    return config + "/vanekey/Q7XJ2M9PLR.group.cn.tarnwick.plist";
}

CommandResult companion(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {companionProgram(), "--real-desktop"};
    argv.insert(argv.end(), words.begin(), words.end());
    return runCommand(argv);
}

std::unique_ptr<Process> startCompanion(const std::string& edition) {
    auto process = std::make_unique<Process>(
        std::vector<std::string>{companionProgram(), "--real-desktop", "run", "--edition", edition});
    if (!process->waitForLine([](const std::string& line) { return line.find("running") != std::string::npos; }, 10s)) {
        throw std::runtime_error("the companion stand-in did not take its bus name:\n" + process->transcript());
    }
    return process;
}

std::unique_ptr<Process> startAgent(const std::map<std::string, std::string>& environment,
                                    const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {agentProgram()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto process = std::make_unique<Process>(argv, environment);
    const auto ready = [](const std::string& line) { return line.find("vanekey-agent: ready") != std::string::npos; };
    if (!process->waitForLine(ready, 10s, 0, true)) {
        throw std::runtime_error("the agent did not say it was ready:\n" + process->transcript());
    }
    return process;
}

std::string showSettings() { return companion({"show"}).output; }

std::vector<XWindow> windowsOfProcess(Display* display, int pid) {
    std::vector<XWindow> found;
    const Atom clientList = XInternAtom(display, "_NET_CLIENT_LIST", False);
    const Atom wmPid = XInternAtom(display, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), clientList, 0, 4096, False, XA_WINDOW, &type, &format,
                           &count, &after, &data) != Success ||
        data == nullptr) {
        return found;
    }
    // Format 32 comes as longs; an empty list has no words to copy.
    std::vector<Window> clients(count);
    if (count > 0) {
        std::memcpy(clients.data(), data, count * sizeof(Window));
    }
    XFree(data);
    for (const Window client : clients) {
        unsigned char* value = nullptr;
        unsigned long items = 0;
        if (XGetWindowProperty(display, client, wmPid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                               &value) == Success &&
            value != nullptr) {
            unsigned long owner = 0;
            if (items == 1) {
                std::memcpy(&owner, value, sizeof owner);
            }
            if (items == 1 && static_cast<int>(owner) == pid) {
                found.push_back(client);
            }
            XFree(value);
        }
    }
    return found;
}

void activateWindow(Display* display, XWindow window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // from a pager: the window manager does not second-guess it
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(display, False);
}

void DesktopTest::SetUp() {
    std::remove(settingsPath().c_str());
    engines_.select(kUsLayout);
}

void DesktopTest::recordPlace(TestApp& app, const std::string& field) {
    const std::size_t from = companion_->lineCount();
    const TestApp::Field place = app.field(field);
    input_.click(place.centerX(), place.centerY(), {XK_Super_L}, kPersonsClick);
    ASSERT_TRUE(companion_->waitForLine(
        [](const std::string& line) { return line.find("AddLocationInfoByVanekeyAgent") != std::string::npos; },
        kEffectWait, from))
        << "no capture of " << field << "\n"
        << transcripts();
}

void DesktopTest::recordNotesForPinyinAndSearchForUs(TestApp& app) {
    ASSERT_EQ(companion({"setup", "on"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(recordPlace(app, "notes-field"));
    ASSERT_NO_FATAL_FAILURE(recordPlace(app, "search-field"));
    ASSERT_EQ(companion({"setup", "off"}).status, 0);
    ASSERT_EQ(companion({"assign", "1", kPinyin}).status, 0);
    ASSERT_EQ(companion({"assign", "2", kUsLayout}).status, 0);
}

std::string DesktopTest::transcripts() {
    std::string text;
    for (Process* process : {companion_.get(), agent_.get()}) {
        if (process != nullptr) {
            text += process->transcript();
        }
    }
    return text;
}

}  // namespace desktoptest

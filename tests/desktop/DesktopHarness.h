// What the desktop tests drive on a private desktop (scripts/desktop-session.sh): processes
// whose output lines they wait for, XTest input, the IBus global engine, the test application
// and the companion stand-in. Used from the test's own thread; each object keeps its reader
// threads to itself.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Xlib's display, named here without its header: Xlib's macros (None, Bool, Status) would
// collide with GoogleTest's names in every test file.
struct _XDisplay;  // NOLINT(bugprone-reserved-identifier): Xlib's own name

namespace desktoptest {

using XWindow = unsigned long;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits that bound how long a test looks for an effect; they fail the test when the effect never
// comes, and measure nothing (speed is the benchmarks' business).
inline constexpr std::chrono::milliseconds kEffectWait = 5s;

// Capture describes the focused field when the button comes up. A person's click holds the
// button for a tenth of a second or so, time for the application to take the focus at the press
// and for AT-SPI to tell of it; a click without any hold records the field focused before.
inline constexpr std::chrono::milliseconds kPersonsClick = 150ms;

// A child process with its standard input held open (closing it ends the test application)
// and its standard output and error read into lines as they come.
class Process {
public:
    Process(std::vector<std::string> argv, const std::map<std::string, std::string>& environment = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The first line (of stdout, or of stderr when `fromStderr`) from `from` on that holds
    // `predicate`, with its index; absent after `wait`.
    struct Found {
        std::size_t index;
        std::string line;
    };
    std::optional<Found> waitForLine(const std::function<bool(const std::string&)>& predicate,
                                     std::chrono::milliseconds wait, std::size_t from = 0, bool fromStderr = false);
    std::size_t lineCount(bool fromStderr = false);
    // After waitForExit has seen the end: all of them, once the stream has ended.
    std::vector<std::string> lines(bool fromStderr = false);
    // The exit status (128+N for a signal), once it ended within `wait`.
    std::optional<int> waitForExit(std::chrono::milliseconds wait);
    bool running();
    void signal(int number);
    // What it wrote, both streams, for a failure message.
    std::string transcript();
    int pid() const { return pid_; }

private:
    void read(int fd, bool isStderr);

    int pid_ = -1;
    int input_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> out_;
    std::vector<std::string> err_;
    std::optional<int> status_;
    bool outClosed_ = false;
    bool errClosed_ = false;
    std::thread outReader_;
    std::thread errReader_;
    std::string name_;
};

// Runs a command to its end; its exit status and standard output.
struct CommandResult {
    int status = -1;
    std::string output;
};
CommandResult runCommand(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& environment = {});

// XTest input on $DISPLAY, as a user's hands would give it.
class XInput {
public:
    XInput();
    ~XInput();
    XInput(const XInput&) = delete;
    XInput& operator=(const XInput&) = delete;

    void moveTo(int x, int y);
    // A left click with the keys held; the button stays down for `hold`, as under a finger.
    void click(int x, int y, const std::vector<unsigned long>& heldKeysyms = {}, std::chrono::milliseconds hold = 0ms);
    void keyDown(unsigned long keysym);
    void keyUp(unsigned long keysym);
    // Presses the modifiers, taps the key, releases the modifiers in reverse order.
    void tap(unsigned long keysym, const std::vector<unsigned long>& modifiers = {});
    _XDisplay* display() { return display_; }

private:
    void key(unsigned long keysym, bool down);
    _XDisplay* display_ = nullptr;
};

// The IBus global engine, read and watched over IBus's own bus ($IBUS_ADDRESS): every change
// arrives as GlobalEngineChanged with the time it was heard.
class EngineWatch {
public:
    EngineWatch();
    ~EngineWatch();
    EngineWatch(const EngineWatch&) = delete;
    EngineWatch& operator=(const EngineWatch&) = delete;

    std::string current();
    // Selects the engine (as the user would with `ibus engine`) and waits until its change is heard.
    void select(const std::string& engine);
    // Only asks IBus for the engine (SetGlobalEngine, to its reply), as the agent does.
    void request(const std::string& engine);
    // Waits for the engine to be `engine` (now or by a change); the time of the change that made
    // it so, or absent when it is not so within `wait`.
    std::optional<Clock::time_point> waitFor(const std::string& engine, std::chrono::milliseconds wait);
    // The first change to `engine` from the `from`th change heard on, waited for within `wait`.
    std::optional<Clock::time_point> changedTo(const std::string& engine, std::size_t from,
                                               std::chrono::milliseconds wait);
    // The changes heard so far, in order.
    std::vector<std::pair<std::string, Clock::time_point>> changes();

private:
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    unsigned subscription_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, Clock::time_point>> changes_;
};

// The project's GTK test application, under one application id.
class TestApp {
public:
    struct Field {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        int centerX() const { return x + width / 2; }
        int centerY() const { return y + height / 2; }
    };

    explicit TestApp(const std::string& appId, const std::map<std::string, std::string>& environment = {});
    Field field(const std::string& id);
    // Clicks into the field and waits until it has the keyboard focus; gives the time the field
    // took it (CLOCK_MONOTONIC nanoseconds, the clock Clock reads).
    long long focus(XInput& input, const std::string& id);
    // The field's text once it ends with `suffix` (and the time it changed): its latest text,
    // or the next ones within `wait`; absent when none does.
    struct Text {
        std::string text;
        long long monotonicNanoseconds = 0;
    };
    std::optional<Text> waitForTextEnding(const std::string& id, const std::string& suffix,
                                          std::chrono::milliseconds wait = kEffectWait);
    // The same for exactly `expected`.
    std::optional<Text> waitForText(const std::string& id, const std::string& expected,
                                    std::chrono::milliseconds wait = kEffectWait);
    std::string text(const std::string& id);
    Process& process() { return process_; }

private:
    std::optional<Text> waitForTextMatching(const std::string& id,
                                            const std::function<bool(const std::string&)>& matches,
                                            std::chrono::milliseconds wait);
    Process process_;
};

// The programs under test, from the build, and the private desktop's paths.
std::string agentProgram();
std::string companionProgram();
std::string settingsPath();

// The companion stand-in on the real desktop: one-shot commands, and the long-lived `run` that
// owns the companion's bus name.
CommandResult companion(const std::vector<std::string>& words);
std::unique_ptr<Process> startCompanion(const std::string& edition = "direct");
// Starts the agent with the given extra environment and waits for its line "vanekey-agent: ready"
// on stderr (the mouse monitor and the key tap armed).
std::unique_ptr<Process> startAgent(const std::map<std::string, std::string>& environment = {},
                                    const std::vector<std::string>& arguments = {});

// The settings file's text as `show` prints it.
std::string showSettings();

// The top-level client windows (EWMH _NET_CLIENT_LIST) whose _NET_WM_PID is `pid`.
std::vector<XWindow> windowsOfProcess(_XDisplay* display, int pid);
// Asks the window manager to bring the window forward and give it the focus (EWMH
// _NET_ACTIVE_WINDOW from a pager, as a task bar does), without a click into it.
void activateWindow(_XDisplay* display, XWindow window);

// Every test starts from a desktop without settings and with the US layout selected; the
// processes it starts end with it.
class DesktopTest : public ::testing::Test {
protected:
    void SetUp() override;
    // What the processes wrote, for a failure's message.
    std::string transcripts();
    // An Fn-click (Super, the default Fn modifier) into the field, in set-up mode; waits until the
    // companion heard of the new record.
    void recordPlace(TestApp& app, const std::string& field);
    // Records the notes field (1) for Pinyin and the search field (2) for the US layout.
    void recordNotesForPinyinAndSearchForUs(TestApp& app);

    XInput input_;
    EngineWatch engines_;
    std::unique_ptr<Process> companion_;
    std::unique_ptr<Process> agent_;
};

inline constexpr const char* kPinyin = "libpinyin";
inline constexpr const char* kUsLayout = "xkb:us::eng";

}  // namespace desktoptest

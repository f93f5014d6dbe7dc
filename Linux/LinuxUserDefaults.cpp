#include "Linux/LinuxUserDefaults.h"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>
#include <utility>

#include "Linux/LinuxDispatch.h"

namespace linuxdesktop {

namespace fs = std::filesystem;

fs::path settingsFolder(const char* xdgConfigHome, const fs::path& home) {
    if (xdgConfigHome != nullptr && *xdgConfigHome == '/') return fs::path(xdgConfigHome) / "vanekey";
    return home / ".config" / "vanekey";
}

fs::path suiteFile(const fs::path& folder, std::string_view suite) {
    std::string file(suite);
    file += ".plist";
    return folder / file;
}

namespace {

store::FileSuitesOptions realTimeSuites(fs::path home) {
    if (home.empty()) {
        const char* variable = std::getenv("HOME");
        if (variable != nullptr && *variable == '/') home = variable;
    }
    return store::FileSuitesOptions{home.lexically_normal(), true};
}

}  // namespace

LinuxUserDefaults::LinuxUserDefaults(fs::path folder, platform::Dispatch& dispatch,
                                     std::function<void(std::string_view)> log, fs::path home)
    : folder_(std::move(folder)),
      dispatch_(dispatch),
      log_(std::move(log)),
      queue_(dispatch.makeSerialQueue("vanekey.preferences")),
      suites_(*this, realTimeSuites(std::move(home))) {}

// A write under way on the suites' queue ends before the suites do.
LinuxUserDefaults::~LinuxUserDefaults() { suites_.detach(); }

platform::UserDefaultsRef LinuxUserDefaults::openSuite(std::string_view suiteName) {
    // The folder is made now (private, as the file will be), so that it can be watched.
    std::error_code error;
    if (fs::create_directories(folder_, error)) ::chmod(folder_.c_str(), 0700);
    return suites_.openSuite(suiteName);
}

std::uint64_t LinuxUserDefaults::runLater(platform::Duration delay, platform::Task task) {
    if (delay == platform::Duration::zero()) {
        queue_->async(std::move(task));
    } else {
        queue_->asyncAfter(dispatch_.now() + delay, std::move(task));
    }
    return ++tasks_;
}

store::LockWaiting LinuxUserDefaults::lockWaitingHere() {
    // The suites' own queue has nothing waiting on it: its writes wait for another process's
    // lock patiently. The main thread waits no longer than a click may.
    store::LockWaiting waiting;
    if (!isMainThread()) waiting.limit = store::kPatientLockWait;
    return waiting;
}

}  // namespace linuxdesktop

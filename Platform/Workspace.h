// Running applications, the frontmost one, opening addresses and revealing files.
// Reads may come from any queue and hand out shared immutable snapshots.
//
// runningApplications gives the same snapshot (the same list pointer) again until the
// running applications change; a change gives a new snapshot. A caller may keep an answer
// worked out from a snapshot with a weak handle to it and reuse the answer while the list
// it gets is that snapshot. A macOS backend keeps its converted list and replaces it when
// the workspace's runningApplications changes (key-value observation on the main thread).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Observation.h"

namespace platform {

using ProcessId = std::int32_t;

// A value snapshot of an NSRunningApplication.
struct RunningApplication {
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> localizedName;
    ProcessId processIdentifier = 0;
    std::optional<std::string> executablePath;  // the executable URL's path
    bool operator==(const RunningApplication&) const = default;
};
using ApplicationRef = std::shared_ptr<const RunningApplication>;
using ApplicationList = std::shared_ptr<const std::vector<ApplicationRef>>;

class Workspace {
public:
    virtual ~Workspace() = default;
    // runningApplications, in the workspace's order; never null (maybe empty).
    virtual ApplicationList runningApplications() = 0;
    // frontmostApplication; null when there is none.
    virtual ApplicationRef frontmostApplication() = 0;
    // NSRunningApplication currentApplication: the agent itself.
    virtual ApplicationRef currentApplication() = 0;
    // runningApplicationWithProcessIdentifier:; null when no such application runs.
    virtual ApplicationRef runningApplication(ProcessId pid) = 0;
    // openURL: with the default handler; false when the address is not a valid URL or nothing
    // handles it. Main queue.
    virtual bool openURL(std::string_view url) = 0;
    // activateFileViewerSelectingURLs: with file paths. Main queue.
    virtual void revealInFileViewer(std::span<const std::string> paths) = 0;
    // NSWorkspaceDidActivateApplicationNotification: the handler runs on the main queue each
    // time another application (or none) becomes frontmost, with frontmostApplication as it is
    // then (null for none). Subscribe and end on the main queue; null when it cannot be made.
    [[nodiscard]] virtual ObservationRef observeFrontmostApplication(
        std::function<void(const ApplicationRef&)> handler) = 0;
    // Whether an application with this bundle identifier (as the workspace gives it) is one of
    // the platform's web browsers, whose address bar the address-bar shortcut moves to. On
    // macOS the two of the rules, macBrowserBundleIdentifiers; another backend names its
    // platform's browsers. Fixed for the backend's life, allocates nothing; any queue.
    virtual bool isWebBrowser(std::string_view bundleIdentifier) const;
};

// The browsers of the address-bar shortcut on macOS, compared exactly.
inline constexpr std::array<std::string_view, 2> macBrowserBundleIdentifiers = {"com.google.Chrome",
                                                                                "com.apple.Safari"};

Workspace& workspace();

// Last path component of an executable path ("Dock" for ".../Dock.app/Contents/MacOS/Dock").
std::string_view lastPathComponent(std::string_view path);

}  // namespace platform

#include "Sim/SimWorkspace.h"

#include <algorithm>
#include <cctype>

#include "Sim/Desktop.h"

namespace sim {

SimWorkspace::SimWorkspace(Desktop& desktop)
    : desktop_(desktop),
      apps_(std::make_shared<const std::vector<platform::ApplicationRef>>()),
      frontmostObservers_([&desktop](platform::Task task) { desktop.postToMain(std::move(task)); }) {}

platform::ApplicationList SimWorkspace::runningApplications() { return apps_; }

platform::ApplicationRef SimWorkspace::frontmostApplication() { return frontmost_; }

// Null before registerAgent(), and again after the agent's own pid has quit, since quit() leaves
// agentPid_ set but removes the entry it refers to.
platform::ApplicationRef SimWorkspace::currentApplication() {
    return agentPid_ ? runningApplication(*agentPid_) : nullptr;
}

platform::ApplicationRef SimWorkspace::runningApplication(platform::ProcessId pid) {
    for (const auto& app : *apps_) {
        if (app->processIdentifier == pid) return app;
    }
    return nullptr;
}

// Checks the form only: a scheme that starts with a letter, a colon, and no forbidden character
// anywhere. "mailto:a" passes, and so does "a:" with nothing after the colon; "1a:b" fails on its
// first character.
bool isValidURL(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    for (std::size_t i = 0; i < colon; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    // The unsigned cast matters for bytes from 0x80 up: where char is signed they would be
    // negative, count as below the space and be rejected. With it, raw UTF-8 text passes.
    return std::none_of(text.begin(), text.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
               c == '|' || c == '}';
    });
}

bool SimWorkspace::openURL(std::string_view url) {
    // The queue is checked before the text, so a call with a malformed URL has to keep the
    // main-queue rule as well.
    desktop_.requireMainQueue("NSWorkspace openURL:");
    if (!isValidURL(url)) return false;
    desktop_.record(EffectKind::urlOpened, std::string(url));
    return true;
}

void SimWorkspace::revealInFileViewer(std::span<const std::string> paths) {
    desktop_.requireMainQueue("NSWorkspace activateFileViewerSelectingURLs:");
    for (const auto& path : paths) desktop_.record(EffectKind::fileRevealed, path);
}

void SimWorkspace::publish(std::vector<platform::ApplicationRef> apps) {
    // A new immutable snapshot per change, so readers never see a list change under them.
    apps_ = std::make_shared<const std::vector<platform::ApplicationRef>>(std::move(apps));
}

platform::ProcessId SimWorkspace::launch(AppSpec spec) {
    platform::RunningApplication app;
    app.bundleIdentifier = std::move(spec.bundleIdentifier);
    app.localizedName = std::move(spec.localizedName);
    app.executablePath = std::move(spec.executablePath);
    app.processIdentifier = nextPid_++;
    auto apps = *apps_;
    apps.push_back(std::make_shared<const platform::RunningApplication>(std::move(app)));
    platform::ProcessId pid = apps.back()->processIdentifier;
    platform::ApplicationRef launched = apps.back();
    publish(std::move(apps));
    if (spec.activate) setFrontmost(std::move(launched));
    return pid;
}

bool SimWorkspace::quit(platform::ProcessId pid) {
    auto apps = *apps_;
    auto removed = std::erase_if(apps, [pid](const auto& app) { return app->processIdentifier == pid; });
    if (removed == 0) return false;
    publish(std::move(apps));
    if (frontmost_ && frontmost_->processIdentifier == pid) setFrontmost(nullptr);
    return true;
}

std::size_t SimWorkspace::quitAll(std::string_view bundleIdentifier) {
    // The pids are gathered first because each quit() replaces apps_, which could free the vector
    // while the loop is still walking it.
    std::vector<platform::ProcessId> pids;
    for (const auto& app : *apps_) {
        // The agent is spared even if its identifier matches. Before an agent is registered, a pid
        // compares unequal to the empty agentPid_, so every match is taken.
        if (app->bundleIdentifier == bundleIdentifier && app->processIdentifier != agentPid_) {
            pids.push_back(app->processIdentifier);
        }
    }
    for (auto pid : pids) quit(pid);
    return pids.size();
}

bool SimWorkspace::activate(platform::ProcessId pid) {
    platform::ApplicationRef app = runningApplication(pid);
    if (!app) return false;
    setFrontmost(std::move(app));
    return true;
}

void SimWorkspace::deactivateAll() { setFrontmost(nullptr); }

void SimWorkspace::setFrontmost(platform::ApplicationRef app) {
    // Bringing forward the application in front already activates nothing, as on the platform.
    const bool changes = (app == nullptr) != (frontmost_ == nullptr) ||
                         (app && frontmost_ && app->processIdentifier != frontmost_->processIdentifier);
    frontmost_ = std::move(app);
    if (changes) frontmostObservers_.tell(frontmost_);
}

platform::ObservationRef SimWorkspace::observeFrontmostApplication(
    std::function<void(const platform::ApplicationRef&)> handler) {
    desktop_.requireMainQueue("NSNotificationCenter addObserverForName:NSWorkspaceDidActivateApplicationNotification");
    return frontmostObservers_.add(std::move(handler));
}

// With several instances of one bundle the earliest launched is returned, and the agent itself can
// be the match, unlike in quitAll().
std::optional<platform::ProcessId> SimWorkspace::pidOf(std::string_view bundleIdentifier) const {
    for (const auto& app : *apps_) {
        if (app->bundleIdentifier == bundleIdentifier) return app->processIdentifier;
    }
    return std::nullopt;
}

// Any pid already in the argument is overwritten. The agent joins the list without becoming
// frontmost; that takes a later activate() with the returned pid.
platform::ProcessId SimWorkspace::registerAgent(platform::RunningApplication agent) {
    agent.processIdentifier = nextPid_++;
    auto apps = *apps_;
    apps.push_back(std::make_shared<const platform::RunningApplication>(std::move(agent)));
    agentPid_ = apps.back()->processIdentifier;
    publish(std::move(apps));
    return *agentPid_;
}

bool SimWorkspace::isAgentFrontmost() const {
    return agentPid_ && frontmost_ && frontmost_->processIdentifier == *agentPid_;
}

}  // namespace sim

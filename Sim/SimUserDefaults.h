// The simulated user-defaults system: suites as property-list files under the simulated home,
// one in-memory domain per suite shared by every handle the agent opens. Used on the thread
// that drives the desktop (every simulated queue runs there). Each domain publishes the file's
// parsed content as a snapshot; the suite's folder is watched (inotify), so a read is a look
// for pending events and one atomic load, never a stat or a parse. In virtual time a change
// found is reloaded there and then, so that a run is deterministic; in real time the reload
// runs on the preferences daemon's queue and the read goes on with the snapshot it has.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "Platform/UserDefaults.h"
#include "Sim/PreferencesFile.h"
#include "Sim/Scheduler.h"

namespace sim {

class Desktop;

class SimUserDefaults : public platform::UserDefaults {
public:
    explicit SimUserDefaults(Desktop& desktop);
    ~SimUserDefaults() override;

    platform::UserDefaultsRef openSuite(std::string_view suiteName) override;

    // Writes every pending change out now (termination does this).
    void flushAll();
    // The agent process ended: a new one reads its suites afresh.
    void endAgentProcess() { domains_.clear(); }

    // World: a suite the agent is not entitled to cannot be opened.
    void setSuiteOpenable(std::string_view suiteName, bool openable);

    // The file behind a suite.
    std::filesystem::path suitePath(std::string_view suiteName) const;

    class Domain;

private:
    class Suite;

    bool flush(Domain& domain);
    void scheduleFlush(const std::shared_ptr<Domain>& domain);
    void cancelFlush(Domain& domain);
    platform::ModifyResult modify(Domain& domain, std::string_view key, const platform::ValueChange& change);
    void modifyInBackground(const std::shared_ptr<Domain>& domain, std::string key, platform::ValueChange change,
                            platform::ModifyCompletion completion);
    void reportFailure(const Domain& domain, WriteResult result);
    // The file's content as this process sees it now.
    std::shared_ptr<const PreferencesFile::Content> contentOf(Domain& domain);
    void publish(Domain& domain, const PreferencesFile::Content& content);
    bool watch(Domain& domain);
    void takeFileEvents();
    void reload(Domain& domain);

    Desktop& desktop_;
    // Pending changes are written from the preferences daemon's queue, not the agent's.
    QueueIdentityRef queue_;
    std::map<std::string, std::shared_ptr<Domain>, std::less<>> domains_;
    std::set<std::string, std::less<>> unopenable_;
    // Watches the suites' folders; -1 when inotify is not to be had (reads then look at the
    // file each time, as they would without it).
    int inotify_ = -1;
    std::map<std::string, int, std::less<>> watches_;  // folder -> watch descriptor
};

}  // namespace sim

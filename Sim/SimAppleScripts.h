// Simulated AppleScript: scripts that ask the simulated administrator before they run.
#pragma once

#include <memory>
#include <string>

#include "Platform/AppleScript.h"
#include "Platform/Dispatch.h"

namespace sim {

class Desktop;

enum class AdministratorAnswer {
    approve,  // the prompt is confirmed and the command succeeds
    decline,  // the user cancels the prompt
    fail      // the prompt is confirmed but the command fails
};

class SimAppleScripts : public platform::AppleScripts {
public:
    explicit SimAppleScripts(Desktop& desktop);

    std::unique_ptr<platform::AppleScript> makeScript(std::string source) override;

    // World.
    void setAdministratorAnswer(AdministratorAnswer answer) { answer_ = answer; }
    // How long the user takes to answer the prompt; the executing queue is blocked meanwhile.
    void setPromptDuration(platform::Duration duration) { promptDuration_ = duration; }
    void failNextScriptCreation() { failNextCreation_ = true; }

    AdministratorAnswer administratorAnswer() const { return answer_; }
    platform::Duration promptDuration() const { return promptDuration_; }

private:
    Desktop& desktop_;
    AdministratorAnswer answer_ = AdministratorAnswer::approve;
    platform::Duration promptDuration_{0};
    bool failNextCreation_ = false;
};

}  // namespace sim

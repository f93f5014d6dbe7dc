#include "Sim/SimAppleScripts.h"

#include "Sim/Desktop.h"

namespace sim {

namespace {
class SimAppleScript : public platform::AppleScript {
public:
    SimAppleScript(Desktop& desktop, SimAppleScripts& scripts, std::string source)
        : desktop_(desktop), scripts_(scripts), source_(std::move(source)) {}

    std::optional<platform::Dictionary> execute() override {
        bool asksAdministrator = source_.find("with administrator privileges") != std::string::npos;
        if (asksAdministrator) desktop_.scheduler().sleepFor(scripts_.promptDuration());
        AdministratorAnswer answer = asksAdministrator ? scripts_.administratorAnswer() : AdministratorAnswer::approve;
        switch (answer) {
            case AdministratorAnswer::approve:
                desktop_.record(EffectKind::scriptRun, source_, "succeeded");
                return std::nullopt;
            case AdministratorAnswer::decline:
                desktop_.record(EffectKind::scriptRun, source_, "declined");
                return platform::Dictionary{{"NSAppleScriptErrorMessage", platform::Value("User canceled.")},
                                            {"NSAppleScriptErrorNumber", platform::Value(-128)}};
            case AdministratorAnswer::fail:
                desktop_.record(EffectKind::scriptRun, source_, "failed");
                return platform::Dictionary{
                    {"NSAppleScriptErrorMessage", platform::Value("rm: Operation not permitted")},
                    {"NSAppleScriptErrorNumber", platform::Value(1)}};
        }
        return std::nullopt;
    }

private:
    Desktop& desktop_;
    SimAppleScripts& scripts_;
    std::string source_;
};
}  // namespace

SimAppleScripts::SimAppleScripts(Desktop& desktop) : desktop_(desktop) {}

std::unique_ptr<platform::AppleScript> SimAppleScripts::makeScript(std::string source) {
    // An empty source also uses up a requested failure, so the next script with a source is made.
    if (failNextCreation_ || source.empty()) {
        failNextCreation_ = false;
        return nullptr;
    }
    return std::make_unique<SimAppleScript>(desktop_, *this, std::move(source));
}

}  // namespace sim

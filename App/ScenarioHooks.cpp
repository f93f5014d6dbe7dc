#include "App/ScenarioHooks.h"

#include <memory>

#include "VanekeyAgent/AppDelegate.h"
#include "VanekeyAgent/Bundler.h"
#include "VanekeyAgent/QXPermissionAuthType.h"
#include "VanekeyAgent/QXPermissionManager.h"
#include "VanekeyAgent/QXPermissionModel.h"

namespace app {

namespace {
// The period of the agent's own watch: a check every second, a full test every second tick.
constexpr std::int64_t kTestPeriod = 2;
}  // namespace

void watchPermissions(const std::vector<std::string>& kinds) {
    std::vector<QXPermissionModelRef> models;
    for (const auto& name : kinds) {
        auto kind = name == "full-disk"          ? QXPermissionAuthType::fullDisk
                    : name == "screen-recording" ? QXPermissionAuthType::screenCapture
                    : name == "none"             ? QXPermissionAuthType::none
                                                 : QXPermissionAuthType::accessibility;
        // Only the accessibility row has a note, as at launch.
        std::string desc = kind == QXPermissionAuthType::accessibility
                               ? Bundler::shared().localizedString(Bundler::permissionDescKey)
                               : std::string();
        models.push_back(std::make_shared<QXPermissionModel>(kind, std::move(desc)));
    }
    QXPermissionManager::shared()->monitorPermissionAuthTypes(std::move(models), kTestPeriod);
}

std::vector<std::string> agentStatus(const std::shared_ptr<platform::ApplicationDelegate>& delegate) {
    auto agent = std::dynamic_pointer_cast<AppDelegate>(delegate);
    if (!agent) return {};
    return {std::string("set-up mode: ") +
                (agent->isSettingLocation() ? "on (an Fn-click records a place)" : "off (companion setup on)"),
            std::string("Fn: ") + (agent->isFnKeyPressed() ? "down" : "up")};
}

}  // namespace app

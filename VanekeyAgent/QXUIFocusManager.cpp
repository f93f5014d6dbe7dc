#include "VanekeyAgent/QXUIFocusManager.h"

#include <memory>
#include <string>
#include <utility>

#include "Platform/Notifications.h"
#include "Platform/System.h"
#include "Platform/UserDefaults.h"
#include "Platform/Value.h"
#include "Platform/Workspace.h"
#include "VanekeyAgent/QXAXUIElementManager.h"
#include "VanekeyAgent/QXCompanionProtocol.h"
#include "VanekeyAgent/QXSharedSettings.h"

namespace {
// Another product of the maker: no location is ever described inside it.
constexpr std::string_view kExcludedBundleIdentifier = "cn.tarnwick.Plumtide";
constexpr std::string_view kUnknownAppName = "Unknown App";
}  // namespace

std::string QXUIFocusManager::copyStringAttribute(const platform::ElementRef& element, std::string_view attribute) {
    if (!element) return {};
    std::optional<platform::AttributeValue> value = platform::accessibility().copyAttributeValue(element, attribute);
    if (!value) return {};
    const std::string* text = value->asString();
    return text ? *text : std::string();
}

std::optional<LocationInfo> QXUIFocusManager::currentLocationInfo() {
    platform::ApplicationRef app = platform::workspace().frontmostApplication();
    if (!app || !app->bundleIdentifier) return std::nullopt;
    if (*app->bundleIdentifier == kExcludedBundleIdentifier) return std::nullopt;

    LocationInfo info;
    info.bundleIdentifier = *app->bundleIdentifier;
    info.name = app->localizedName.value_or(std::string(kUnknownAppName));

    // One call per attribute, in this order, each on its own: no batch read.
    platform::ElementRef element = QXAXUIElementManager::focusedElement();
    info.axIdentifier = copyStringAttribute(element, LocationInfo::identifierKey);
    info.axHelp = copyStringAttribute(element, LocationInfo::helpKey);
    info.axRole = copyStringAttribute(element, LocationInfo::roleKey);
    info.axRoleDescription = copyStringAttribute(element, LocationInfo::roleDescriptionKey);
    info.axSubrole = copyStringAttribute(element, LocationInfo::subroleKey);
    info.axTitle = copyStringAttribute(element, LocationInfo::titleKey);
    info.axPlaceholderValue = copyStringAttribute(element, LocationInfo::placeholderValueKey);
    info.axDescription = copyStringAttribute(element, LocationInfo::descriptionKey);
    return info;
}

void QXUIFocusManager::saveCurrentLocation() {
    if (!QXSharedSettings::isCompanionRunning()) return;
    platform::UserDefaultsRef settings = QXSharedSettings::open();
    if (!settings) return;
    std::optional<std::string_view> key = QXSharedSettings::locationInfoKey();
    if (!key) return;
    std::optional<LocationInfo> location = currentLocationInfo();
    if (!location) return;

    const platform::Value record(location->toRecord());
    auto isNotAList = std::make_shared<bool>(false);
    const std::string listKey(*key);
    // The read and the write are one guarded step against the file as it is now, so a list
    // the companion wrote since any earlier read keeps its records. It runs where the platform
    // writes preferences, off the main thread, so a click never waits for the disk.
    settings->modifyInBackground(
        listKey,
        [record, isNotAList](const platform::Value* current) -> std::optional<platform::Value> {
            if (!current) return platform::Value(platform::Array{record});
            const platform::Array* list = current->asArray();
            if (!list) {
                // Not ours to replace: whatever the companion keeps there stays.
                *isNotAList = true;
                return std::nullopt;
            }
            // Elements of any shape are kept as they are; only the new record is added.
            platform::Array appended = *list;
            appended.push_back(record);
            return platform::Value(std::move(appended));
        },
        [isNotAList, listKey](platform::ModifyResult result) {
            if (*isNotAList) {
                platform::system().writeSystemLogLine("Location list under " + listKey +
                                                      " is not a list; not adding the location");
                return;
            }
            // The companion reads the list when the notification arrives: only a written list
            // is news, and it follows the write.
            if (result != platform::ModifyResult::written) return;
            platform::distributedNotificationCenter().post(
                std::string(QXCompanionProtocol::addLocationInfoByVanekeyAgent), std::nullopt, nullptr, true);
        });
}

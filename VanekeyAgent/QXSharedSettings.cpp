#include "VanekeyAgent/QXSharedSettings.h"

#include <array>
#include <memory>
#include <vector>

#include "Platform/ProcessLocal.h"
#include "Platform/Workspace.h"
#include "VanekeyAgent/QXCompanionProtocol.h"

platform::UserDefaultsRef QXSharedSettings::open() { return platform::userDefaults().openSuite(suiteName); }

namespace {
// Per process: a relaunched agent waits for its own first read.
struct LoadState {
    bool isLoaded = false;
};
LoadState& loadState() {
    static auto* const state = new platform::ProcessLocal<LoadState>();
    return state->get([] { return std::make_unique<LoadState>(); });
}
}  // namespace

void QXSharedSettings::loadInBackground(platform::Task loaded) {
    const platform::UserDefaultsRef settings = open();
    if (!settings) {
        loadState().isLoaded = true;
        if (loaded) loaded();
        return;
    }
    settings->loadInBackground([loaded = std::move(loaded)] {
        loadState().isLoaded = true;
        if (loaded) loaded();
    });
}

bool QXSharedSettings::isLoaded() { return loadState().isLoaded; }

namespace {
bool anyStartsWith(const std::vector<platform::ApplicationRef>& apps, std::span<const std::string_view> prefixes) {
    for (const auto& app : apps) {
        if (!app->bundleIdentifier) continue;
        std::string_view identifier = *app->bundleIdentifier;
        for (std::string_view prefix : prefixes) {
            if (identifier.starts_with(prefix)) return true;
        }
    }
    return false;
}
}  // namespace

bool QXSharedSettings::isAnyRunningApp(std::span<const std::string_view> prefixes) {
    // A shared snapshot: the walk copies no application.
    platform::ApplicationList apps = platform::workspace().runningApplications();
    return apps && anyStartsWith(*apps, prefixes);
}

bool QXSharedSettings::isCompanionRunning() {
    // Every key-down asks, and the list only changes when an application starts or ends: the
    // answer is kept with the snapshot it came from. Per thread, as the watch asks from its own
    // queue; a snapshot of an ended process never matches, as its weak handle has expired.
    thread_local std::weak_ptr<const std::vector<platform::ApplicationRef>> answeredFor;
    thread_local const void* answeredAddress = nullptr;
    thread_local bool answer = false;
    platform::ApplicationList apps = platform::workspace().runningApplications();
    if (!apps) return false;
    // A list still alive at the same address is the same list: no lock of the weak handle.
    if (answeredAddress == apps.get() && !answeredFor.expired()) return answer;
    answer = anyStartsWith(*apps, QXCompanionProtocol::companionPrefixes);
    answeredFor = apps;
    answeredAddress = apps.get();
    return answer;
}

std::optional<std::string_view> QXSharedSettings::locationInfoKey() {
    // Every click asks; kept with the list of running applications it came from, per thread,
    // as isCompanionRunning keeps its answer.
    thread_local std::weak_ptr<const std::vector<platform::ApplicationRef>> answeredFor;
    thread_local const void* answeredAddress = nullptr;
    thread_local std::optional<std::string_view> answer;
    platform::ApplicationList apps = platform::workspace().runningApplications();
    if (!apps) return std::nullopt;
    if (answeredAddress == apps.get() && !answeredFor.expired()) return answer;
    const std::array store{QXCompanionProtocol::storeEditionBundleIdentifier};
    const std::array direct{QXCompanionProtocol::directEditionBundleIdentifier};
    if (anyStartsWith(*apps, store)) {
        answer = storeLocationListKey;
    } else if (anyStartsWith(*apps, direct)) {
        answer = directLocationListKey;
    } else {
        answer.reset();
    }
    answeredFor = apps;
    answeredAddress = apps.get();
    return answer;
}

bool QXSharedSettings::isForceEnglishSymbolsEnabled(platform::UserDefaultsSuite& settings,
                                                    std::string_view bundleIdentifier) {
    auto perApplication = settings.dictionaryForKey(vaneKeyKey);
    if (!perApplication) return false;
    const platform::Dictionary* entry = platform::dictionaryFor(*perApplication, bundleIdentifier);
    if (!entry) return false;
    return platform::booleanFor(*entry, forceEnglishSymbolsKey).value_or(false);
}

bool QXSharedSettings::isBrowserAddressShortcutEnabled(platform::UserDefaultsSuite& settings) {
    return settings.boolForKey(enableForceEnglishBrowserAddressKey);
}

std::shared_ptr<const platform::Array> QXSharedSettings::locationList(platform::UserDefaultsSuite& settings,
                                                                      std::string_view key) {
    return settings.arrayForKey(key);
}

std::int64_t QXSharedSettings::switchTimes(platform::UserDefaultsSuite& settings) {
    return settings.integerForKey(switchTimesKey);
}

std::optional<std::string> QXSharedSettings::appInputSource(platform::UserDefaultsSuite& settings,
                                                            std::string_view bundleIdentifier) {
    auto perApplication = settings.dictionaryForKey(appInputSourcesKey);
    if (!perApplication) return std::nullopt;
    const std::optional<std::string_view> inputSourceID = platform::stringFor(*perApplication, bundleIdentifier);
    if (!inputSourceID || inputSourceID->empty()) return std::nullopt;
    return std::string(*inputSourceID);
}

bool QXSharedSettings::isSwitchOnFocusChangeEnabled(platform::UserDefaultsSuite& settings) {
    const std::optional<platform::Value> value = settings.objectForKey(switchOnFocusChangeKey);
    return value && value->asBoolean().value_or(false);
}

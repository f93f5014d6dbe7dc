// What the agent and its companion app share, written once: the settings suite and its keys,
// the notification names each side posts, and the bundle identifiers that tell them apart. The
// agent, the companion stand-in and the scenario language all take their names from here.
#pragma once

#include <array>
#include <string_view>

namespace companion {

// The application-group suite both sides read and write.
inline constexpr std::string_view suiteName = "Q7XJ2M9PLR.group.cn.tarnwick";

namespace keys {
// Per application: a dictionary whose "ForceEnglishSymbols" turns the punctuation forcing on.
inline constexpr std::string_view vaneKey = "vaneKey";
inline constexpr std::string_view forceEnglishSymbols = "ForceEnglishSymbols";
inline constexpr std::string_view enableForceEnglishBrowserAddress = "enableForceEnglishBrowserAddress";
// The recorded locations, one list per edition.
inline constexpr std::string_view storeLocationList = "arrOfLocationInfoInAppPurchase";
inline constexpr std::string_view directLocationList = "arrOfLocationInfoPro";
// A location record's input source, set by the companion.
inline constexpr std::string_view inputID = "InputID";
inline constexpr std::string_view switchTimes = "SwitchTimes";
// The agent's own keys, which a companion may write to turn them on (the agent never does):
// per application (bundle identifier), the input source to select when it comes forward...
inline constexpr std::string_view agentAppInputSources = "agentAppInputSources";
// ...and whether a move of the keyboard focus is checked against the recorded places as a click is.
inline constexpr std::string_view agentSwitchOnFocusChange = "agentSwitchOnFocusChange";
}  // namespace keys

namespace bundles {
inline constexpr std::string_view agent = "cn.tarnwick.VanekeyAgent";
// The two editions of the companion, matched as prefixes.
inline constexpr std::string_view directEdition = "cn.tarnwick.VanekeyPlus";
inline constexpr std::string_view storeEdition = "com.tarnwick.vanekey";
// The order in which the agent's companion-presence test tries them.
inline constexpr std::array<std::string_view, 2> companionPrefixes = {storeEdition, directEdition};
}  // namespace bundles

namespace notifications {
// Posted by the companion, observed by the agent.
inline constexpr std::string_view startSetUpSwitchInputByLocation = "StartSetUpSwitchInputByLocation";
inline constexpr std::string_view stopSetUpSwitchInputByLocation = "StopSetUpSwitchInputByLocation";
inline constexpr std::string_view terminateVanekeyAgent = "TerminateVanekeyAgent";
inline constexpr std::string_view uninstallVanekeyAgent = "UninstallVanekeyAgent";
// Posted by the agent, observed by the companion.
inline constexpr std::string_view addLocationInfoByVanekeyAgent = "AddLocationInfoByVanekeyAgent";
inline constexpr std::string_view uninstallVanekeyAgentDidRemove = "UninstallVanekeyAgentDidRemove";
}  // namespace notifications

}  // namespace companion

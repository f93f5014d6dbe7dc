// What the agent and its companion app exchange: bundle identifiers and notification names.
#pragma once

#include <array>
#include <string_view>

struct QXCompanionProtocol {
    static constexpr std::string_view agentBundleIdentifier = "cn.tarnwick.VanekeyAgent";
    // The two editions, told apart by bundle identifier and matched as prefixes.
    static constexpr std::string_view directEditionBundleIdentifier = "cn.tarnwick.VanekeyPlus";
    static constexpr std::string_view storeEditionBundleIdentifier = "com.tarnwick.vanekey";
    // The order in which the companion-presence test tries them.
    static constexpr std::array<std::string_view, 2> companionPrefixes = {storeEditionBundleIdentifier,
                                                                          directEditionBundleIdentifier};

    // Received from the companion.
    static constexpr std::string_view startSetUpSwitchInputByLocation = "StartSetUpSwitchInputByLocation";
    static constexpr std::string_view stopSetUpSwitchInputByLocation = "StopSetUpSwitchInputByLocation";
    static constexpr std::string_view terminateVanekeyAgent = "TerminateVanekeyAgent";
    static constexpr std::string_view uninstallVanekeyAgent = "UninstallVanekeyAgent";
    // Posted to the companion.
    static constexpr std::string_view addLocationInfoByVanekeyAgent = "AddLocationInfoByVanekeyAgent";
    static constexpr std::string_view uninstallVanekeyAgentDidRemove = "UninstallVanekeyAgentDidRemove";
};

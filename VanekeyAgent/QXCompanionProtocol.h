// What the agent and its companion app exchange: bundle identifiers and notification names.
#pragma once

// The names themselves are written once, in the protocol shared with the companion.
#include <array>
#include <string_view>

#include "Companion/Protocol.h"

struct QXCompanionProtocol {
    static constexpr std::string_view agentBundleIdentifier = companion::bundles::agent;
    // The two editions, told apart by bundle identifier and matched as prefixes.
    static constexpr std::string_view directEditionBundleIdentifier = companion::bundles::directEdition;
    static constexpr std::string_view storeEditionBundleIdentifier = companion::bundles::storeEdition;
    // The order in which the companion-presence test tries them.
    static constexpr std::array<std::string_view, 2> companionPrefixes = companion::bundles::companionPrefixes;

    // Received from the companion.
    static constexpr std::string_view startSetUpSwitchInputByLocation =
        companion::notifications::startSetUpSwitchInputByLocation;
    static constexpr std::string_view stopSetUpSwitchInputByLocation =
        companion::notifications::stopSetUpSwitchInputByLocation;
    static constexpr std::string_view terminateVanekeyAgent = companion::notifications::terminateVanekeyAgent;
    static constexpr std::string_view uninstallVanekeyAgent = companion::notifications::uninstallVanekeyAgent;
    // Posted to the companion.
    static constexpr std::string_view addLocationInfoByVanekeyAgent =
        companion::notifications::addLocationInfoByVanekeyAgent;
    static constexpr std::string_view uninstallVanekeyAgentDidRemove =
        companion::notifications::uninstallVanekeyAgentDidRemove;
};

/*
 * Finds the agent's bundle through a weak cache and reads texts from it.
 */
#include "VanekeyAgent/Bundler.h"

Bundler& Bundler::shared() {
    static Bundler* const bundler = new Bundler();
    return *bundler;
}

platform::BundleRef Bundler::bundle() {
    // Held through the search too, so callers racing on a first read search once.
    std::lock_guard guard(firstRead_);
    if (auto bundle = bundle_.lock()) return bundle;
    platform::BundleRef bundle = platform::bundles().bundleForAgentCode();
    bundle_ = bundle;
    return bundle;
}

std::string Bundler::localizedString(std::string_view key) {
    platform::BundleRef found = bundle();
    if (!found) return std::string(key);
    return found->localizedString(key, "", std::nullopt);
}

#include "VanekeyAgent/Bundler.h"

#include "Platform/ProcessLocal.h"

Bundler& Bundler::shared() {
    // One per process, made under a lock: any queue may ask first.
    static auto* const bundler = new platform::ProcessLocal<Bundler>();
    static std::mutex making;
    std::lock_guard guard(making);
    return bundler->get([] { return std::make_unique<Bundler>(); });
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

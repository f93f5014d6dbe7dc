// The bundle that holds the agent's code and the app-wide localised texts of its default strings
// table ("Permission_Desc"). Any queue: the one cached value is found under a lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Platform/Bundle.h"

class Bundler {
public:
    static constexpr std::string_view permissionDescKey = "Permission_Desc";

    // The shared bundler: one for the life of the process.
    static Bundler& shared();
    // A fresh bundler that has not looked for its bundle yet.
    Bundler() = default;
    Bundler(const Bundler&) = delete;
    Bundler& operator=(const Bundler&) = delete;

    // The bundle that holds the agent's code, found on the first read. Held without owning it:
    // the platform owns its bundles for the life of the process, and a weak hold never keeps
    // one past the platform that made it; a bundle found gone is looked for anew. Null when
    // the platform has none.
    platform::BundleRef bundle();

    // The key's text in the default strings table of bundle for the user's language; the key
    // itself without an entry or a bundle.
    std::string localizedString(std::string_view key);

private:
    std::mutex firstRead_;
    std::weak_ptr<platform::Bundle> bundle_;
};

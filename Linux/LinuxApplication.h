// The application object on the Linux desktop: termination through the composition's end of
// the process, and the appearance from the GTK theme (a dark theme or the dark preference reads
// as darkAqua). Main queue only.
#pragma once

#include <functional>

#include "Platform/Application.h"

namespace linuxdesktop {

class LinuxApplication : public platform::Application {
public:
    // `endProcess` runs applicationWillTerminate, writes out what is pending and exits; it does
    // not come back.
    explicit LinuxApplication(std::function<void()> endProcess) : endProcess_(std::move(endProcess)) {}

    [[noreturn]] void terminate(const void* sender) override;
    // aqua without a GTK display.
    platform::Appearance effectiveAppearance() override;
    platform::ObservationRef observeEffectiveAppearance(std::function<void()> handler) override;

private:
    std::function<void()> endProcess_;
};

// A theme name that reads as dark ("Adwaita-dark", "Yaru-Dark").
bool isDarkThemeName(std::string_view theme);

}  // namespace linuxdesktop

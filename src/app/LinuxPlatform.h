#pragma once

#include "app/AppDelegate.h"
#include "platform/DesktopSession.h"

#include <memory>

namespace plumo {

// The real platform services of a Linux desktop session, built once at start-up
// and handed to the delegate. Lives as long as the delegate. The session decides
// which backends watch the keys and grant Accessibility: the X server's on X11,
// the kernel's keyboards on Wayland.
class LinuxPlatform {
  public:
    explicit LinuxPlatform(const DesktopSession& session);
    ~LinuxPlatform();
    LinuxPlatform(const LinuxPlatform&) = delete;
    LinuxPlatform& operator=(const LinuxPlatform&) = delete;

    AppDelegate::Dependencies dependencies();

  private:
    struct Services;
    std::unique_ptr<Services> services_;
};

// Ends the process at once, as quitting does: output is flushed and nothing
// else of the program runs.
[[noreturn]] void terminateNow();

}  // namespace plumo

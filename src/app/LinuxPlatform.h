#pragma once

#include "app/AppDelegate.h"

#include <memory>

namespace plumo {

// The real platform services of a Linux desktop session, built once at start-up
// and handed to the delegate. Lives as long as the delegate.
class LinuxPlatform {
  public:
    LinuxPlatform();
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

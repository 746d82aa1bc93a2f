#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace plumo {

// Whether the compositor has taken a uinput keyboard that Plumo made. A key typed
// on a device the compositor has not opened yet is lost, and some compositors open
// a new device only after udev has processed it. The compositor's libinput opens
// the device's event node (itself or through logind, which hands it the descriptor),
// so the device counts as seen once a process other than Plumo holds that node
// open, as its /proc/<pid>/fd links show. Where that cannot be told (the node not
// found, /proc hiding other processes), it counts as seen `settle` after it was
// made, which is ample for udev and the compositor on an idle machine.
class UinputDeviceSeen {
  public:
    static constexpr std::chrono::milliseconds settle{1000};

    struct Roots {
        std::filesystem::path sys = "/sys";
        std::filesystem::path proc = "/proc";
        std::filesystem::path dev = "/dev/input";
    };

    // `sysname` is the kernel's name of the device ("input42", UI_GET_SYSNAME);
    // empty when unknown.
    UinputDeviceSeen(std::string sysname, std::chrono::steady_clock::time_point created, Roots roots);
    UinputDeviceSeen(std::string sysname, std::chrono::steady_clock::time_point created)
        : UinputDeviceSeen(std::move(sysname), created, Roots{}) {}

    // Once true, true from then on.
    bool check(std::chrono::steady_clock::time_point now);

    // The event node's name ("event7") of input device `sysname` under `sys`.
    static std::optional<std::string> eventNodeOf(const std::filesystem::path& sys,
                                                  const std::string& sysname);
    // Whether a process other than `self` holds `node` open, from `proc`/<pid>/fd.
    static bool heldOpenByAnother(const std::filesystem::path& proc, const std::filesystem::path& node,
                                  pid_t self);

  private:
    std::string sysname_;
    std::chrono::steady_clock::time_point created_;
    Roots roots_;
    bool seen_ = false;
};

}  // namespace plumo

#pragma once

#include "platform/Error.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace plumo {

// One keyboard's kernel input device.
struct KeyboardDevice {
    std::string node;  // "/dev/input/event3"
    std::string name;  // the name the device gives itself
};

// An open keyboard device: a descriptor for reading, owned by the caller.
struct OpenKeyboard {
    int fd = -1;
};

// Where the evdev key monitor finds keyboards: which are present, which come and
// go, how to open one and how to read the keys it holds. The real source is udev
// and the kernel (UdevKeyboardDevices); tests give recorded streams through pipes.
// Main thread only; `watch` reports from the main thread's event loop.
class KeyboardDevices {
  public:
    struct Changes {
        std::function<void(const KeyboardDevice&)> added;
        std::function<void(const std::string& node)> removed;
    };

    virtual ~KeyboardDevices() = default;

    // The keyboards present now.
    virtual std::vector<KeyboardDevice> keyboards() = 0;
    // Starts reporting keyboards added and removed from now on; false when that is
    // not possible (keyboards plugged in later are then not seen).
    virtual bool watch(Changes changes) = 0;
    virtual void stopWatching() = 0;
    // Opens the device for reading, read-only and non-blocking; never grabbed, so
    // every other program still gets every key.
    virtual Result<OpenKeyboard> open(const KeyboardDevice& device) = 0;
    // The key codes held now on an open device; none when it cannot be asked.
    virtual std::optional<std::vector<std::uint16_t>> heldKeys(int fd) = 0;
};

// Whether at least one keyboard other than Plumo's own virtual keyboard can be
// opened for reading. Opens and closes each one until one opens; logs nothing.
bool anyKeyboardReadable(KeyboardDevices& devices);

}  // namespace plumo

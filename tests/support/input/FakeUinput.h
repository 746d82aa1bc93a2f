#pragma once

// A stand-in for the kernel's /dev/uinput, for a kernel without the driver.
//
// The device node is a FIFO in a folder of its own: the code under test opens it
// by path, as it opens the real node, and writes its key events into it, and the
// test reads them back. The device requests that uinput answers (the event and
// key bits, the set-up with the device's name, create, destroy) are answered here
// for descriptors of that FIFO, and noted; any other request on it fails as on a
// file that is no device. Requests on every other descriptor go to the C library
// unchanged.
//
// It works by defining ioctl in the test program, which the linker and the dynamic
// loader prefer to the C library's; the real one is found with dlsym. Any thread.

#include "support/TempDir.h"

#include <linux/input.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace plumo::test {

class FakeUinputDevice {
  public:
    // What the device was asked to be.
    struct Requests {
        std::vector<int> eventTypes;  // UI_SET_EVBIT
        std::size_t keys = 0;         // UI_SET_KEYBIT calls
        std::string name;             // UI_DEV_SETUP
        bool created = false;         // UI_DEV_CREATE
        bool destroyed = false;       // UI_DEV_DESTROY
    };

    FakeUinputDevice();
    ~FakeUinputDevice();
    FakeUinputDevice(const FakeUinputDevice&) = delete;
    FakeUinputDevice& operator=(const FakeUinputDevice&) = delete;

    bool ok() const;
    // The node to open in place of /dev/uinput.
    std::filesystem::path path() const { return folder_ / "uinput"; }
    // The events written since the last call.
    std::vector<input_event> events();
    Requests requests() const;

    struct State;

  private:
    TempDir folder_;
    std::shared_ptr<State> state_;
};

}  // namespace plumo::test

#pragma once

#include "platform/input/KeyboardDevices.h"

#include <linux/input.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace plumo::test {

// Keyboards for the evdev key monitor made of pipes: the monitor reads the read
// end of each, and the test writes `struct input_event` records into the other,
// in the kernel's own layout, as a recorded stream. Plugging in and out goes
// through the watch the monitor installs; closing the write end is a keyboard that
// vanished mid-read. The keys held on a device, read again after SYN_DROPPED, are
// whatever the test sets.
class PipeKeyboards final : public KeyboardDevices {
  public:
    ~PipeKeyboards() override;

    // A keyboard present from now on; returns its node.
    std::string add(const std::string& name, std::vector<std::uint16_t> held = {});
    // Present, but opening it fails with `error` (permission, vanished).
    std::string addUnreadable(const std::string& name, const std::string& error);
    // Plugs a keyboard in (reported through the watch) / out (reported and its
    // write end closed).
    std::string plugIn(const std::string& name, std::vector<std::uint16_t> held = {});
    void unplug(const std::string& node);
    // Closes the write end only: the reader sees end of file, as from a device
    // that went away before udev said so.
    void closeWriteEnd(const std::string& node);

    // Writes events to the keyboard's stream; `split` cuts the bytes in two writes
    // at that offset (a pipe may hand over part of an event).
    void write(const std::string& node, const std::vector<input_event>& events, std::size_t split = 0);
    void setHeld(const std::string& node, std::vector<std::uint16_t> held) { devices_.at(node).held = held; }
    // Makes the held-keys question fail (the device cannot be asked).
    void failHeldKeys(const std::string& node) { devices_.at(node).heldFails = true; }

    bool watching() const { return static_cast<bool>(changes_.added); }
    // How many of the descriptors handed out for the keyboard are still open.
    int openDescriptors(const std::string& node) const;
    int opens() const { return opens_; }

    std::vector<KeyboardDevice> keyboards() override;
    bool watch(Changes changes) override;
    void stopWatching() override { changes_ = {}; }
    Result<OpenKeyboard> open(const KeyboardDevice& device) override;
    std::optional<std::vector<std::uint16_t>> heldKeys(int fd) override;

    bool refuseWatch = false;

  private:
    struct Device {
        std::string name;
        int readFd = -1;
        int writeFd = -1;
        std::string openError;
        std::vector<std::uint16_t> held;
        bool heldFails = false;
        std::set<int> handedOut;  // descriptors given to the monitor
    };

    std::string make(const std::string& name, std::vector<std::uint16_t> held);

    std::map<std::string, Device> devices_;
    Changes changes_;
    int next_ = 0;
    int opens_ = 0;
};

// Recorded-stream helpers: one event of the kernel's layout.
input_event keyEvent(std::uint16_t code, std::int32_t value);
input_event synReport();
input_event synDropped();
// A key press or release followed by the frame's SYN_REPORT, as a keyboard sends it.
std::vector<input_event> keyFrame(std::uint16_t code, std::int32_t value);

}  // namespace plumo::test

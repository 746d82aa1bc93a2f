#pragma once

// Key events on an X display, as a test sees them from outside the program: a
// keyboard (XTest), another client's keyboard grab, a keyboard layout, and a
// listener that records every key event the server handles.

#include <cstdint>
#include <string>
#include <vector>

struct _XDisplay;

namespace plumo::test {

// Presses or releases the key that carries `keysym` (an X keysym), as a keyboard
// would, through XTest on $DISPLAY. False when the key is not in the keymap.
bool pressKey(unsigned long keysym, bool down);

// Another client that holds the keyboard grab while it lives.
class KeyboardGrab {
  public:
    KeyboardGrab();
    ~KeyboardGrab();
    KeyboardGrab(const KeyboardGrab&) = delete;
    KeyboardGrab& operator=(const KeyboardGrab&) = delete;
    bool ok() const { return ok_; }

  private:
    _XDisplay* display_ = nullptr;
    bool ok_ = false;
};

// Sets the keyboard layout of $DISPLAY with setxkbmap (e.g. "ru", "us,ru", "us" + "dvorak").
bool setKeyboardLayout(const std::string& layout, const std::string& variant = {});
// Locks the keyboard group (0 = the first layout of the list).
bool lockKeyboardGroup(int group);

// Records every key event the server handles, from any device, through XInput2
// raw events on a connection of its own.
class RawKeyRecorder {
  public:
    struct Event {
        std::uint32_t keycode;
        bool down;
        unsigned long time = 0;  // the server's time of the event; not compared
        bool operator==(const Event& other) const { return keycode == other.keycode && down == other.down; }
    };
    RawKeyRecorder();
    ~RawKeyRecorder();
    RawKeyRecorder(const RawKeyRecorder&) = delete;
    RawKeyRecorder& operator=(const RawKeyRecorder&) = delete;
    bool ok() const { return display_ != nullptr; }
    // Everything recorded so far (after a round trip to the server).
    const std::vector<Event>& events();

  private:
    _XDisplay* display_ = nullptr;
    int opcode_ = 0;
    std::vector<Event> events_;
};

}  // namespace plumo::test

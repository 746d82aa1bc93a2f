#pragma once

#include <memory>
#include <string>

struct zwp_virtual_keyboard_v1;

namespace plumo {
class WaylandConnection;
}

namespace plumo::test {

// Gives a compositor's seat a keyboard with the given layout, as plugging one in
// would: a virtual keyboard on a connection of its own that taps Shift once so the
// seat takes it as its keyboard. Needs the Qt event loop; ok() once the seat's
// keyboard has sent its keymap back. Lives until destroyed.
class SeatKeyboard {
  public:
    SeatKeyboard(const std::string& layout, const std::string& variant = {});
    ~SeatKeyboard();
    bool ok() const { return ok_; }
    // The seat's keymap as this connection sees it now (text), and its first layout's name.
    std::string seatKeymap() const;
    std::string seatLayoutName() const;

  private:
    std::shared_ptr<WaylandConnection> connection_;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    bool ok_ = false;
};

}  // namespace plumo::test

#pragma once

// Makes this process an older XInput2 client without the code under test knowing.
//
// While a cap lives, every XIQueryVersion call in the process announces at most
// the capped version: the server then answers with that version or a lower one,
// and serves the connection as it serves a client of that version (for instance,
// XInput 2.0 clients get no raw events while another client grabs the keyboard).
// A connection keeps the version it announced first, so the cap applies to
// connections that ask after it is made. Without a cap every call goes to libXi
// unchanged.
//
// It works by defining XIQueryVersion in the test program, which the linker and
// the dynamic loader prefer to libXi's; the real one is found with dlsym.
// Main thread only; caps do not nest.

namespace plumo::test {

class XInputVersionCap {
  public:
    XInputVersionCap(int major, int minor);
    ~XInputVersionCap();
    XInputVersionCap(const XInputVersionCap&) = delete;
    XInputVersionCap& operator=(const XInputVersionCap&) = delete;
};

}  // namespace plumo::test

/*
 * Caps the XInput2 version this process announces, using one process-wide cap in two globals: the
 * constructor sets them and the destructor clears the flag. The global XIQueryVersion below reads
 * them on each call and then forwards to libXi's function.
 */
#include "support/x11/XInputVersionCap.h"

#include <dlfcn.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace plumo::test {
namespace {

bool capped = false;
std::pair<int, int> cap{0, 0};

}  // namespace

XInputVersionCap::XInputVersionCap(int major, int minor) {
    assert(!capped && "XInput version caps do not nest");
    cap = {major, minor};
    capped = true;
}

XInputVersionCap::~XInputVersionCap() {
    capped = false;
}

}  // namespace plumo::test

// Takes the place of libXi's function in the test program (see the header).
Status XIQueryVersion(Display* display, int* major, int* minor) {
    using Query = Status (*)(Display*, int*, int*);
    // Looked up once, on the first call: RTLD_NEXT finds the next definition after this program,
    // libXi's. The program aborts if there is none.
    static const Query real = [] {
        auto found = reinterpret_cast<Query>(dlsym(RTLD_NEXT, "XIQueryVersion"));
        if (!found) {
            std::fputs("XInputVersionCap: libXi's XIQueryVersion was not found\n", stderr);
            std::abort();
        }
        return found;
    }();
    using plumo::test::cap;
    // Pairs compare lexicographically: with a 2.0 cap, a 2.2 request becomes 2.0, while a 1.5
    // request is left as is.
    if (plumo::test::capped && std::pair{*major, *minor} > cap) {
        *major = cap.first;
        *minor = cap.second;
    }
    return real(display, major, minor);
}

#pragma once

#include "support/TempDir.h"
#include "support/process/Process.h"

#include <string>

namespace plumo::test {

// A private D-Bus bus (dbus-daemon) with a stand-in for logind on it: the name
// org.freedesktop.login1, GetSessionByPID, one session with its Active property
// and PropertiesChanged. Both processes end with the object.
class LogindStandIn {
  public:
    enum class Mode {
        values,      // the signal carries the new value
        invalidate,  // the signal only names the property
        noSession,   // logind knows no session of the caller
        noLogind,    // the bus runs, nobody owns the name
    };

    explicit LogindStandIn(Mode mode = Mode::values);

    bool ok() const { return ok_; }
    // The bus's address, for QDBusConnection::connectToBus.
    const std::string& address() const { return address_; }
    // Changes the session's Active property; returns once the stand-in has sent the signal.
    bool setActive(bool active);

  private:
    TempDir dir_;
    std::string address_;
    Process bus_;
    Process logind_;
    int changes_ = 0;
    bool ok_ = false;
};

}  // namespace plumo::test

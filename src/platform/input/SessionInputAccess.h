#pragma once

#include "platform/SessionActivity.h"

namespace plumo {

class EvdevKeyFlagsMonitor;
class UinputPasteKeystroke;

// Keeps the input devices Plumo holds open (the keyboards the key monitor reads,
// the uinput keyboard the paste types through) only while Plumo's login session is
// the active one: after a switch of user, this session's Plumo neither reads the
// keyboards nor can type into the other session. Each change is said once in the
// log. Either device user may be absent. Main thread only.
class SessionInputAccess {
  public:
    SessionInputAccess(SessionActivity& session, EvdevKeyFlagsMonitor* keys, UinputPasteKeystroke* paste);
    SessionInputAccess(const SessionInputAccess&) = delete;
    SessionInputAccess& operator=(const SessionInputAccess&) = delete;

  private:
    void follow(bool active);

    EvdevKeyFlagsMonitor* keys_;
    UinputPasteKeystroke* paste_;
};

}  // namespace plumo

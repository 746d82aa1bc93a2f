#include "platform/input/SessionInputAccess.h"

#include "platform/Log.h"
#include "platform/input/EvdevKeyFlagsMonitor.h"
#include "platform/input/UinputPasteKeystroke.h"

namespace plumo {

SessionInputAccess::SessionInputAccess(SessionActivity& session, EvdevKeyFlagsMonitor* keys,
                                       UinputPasteKeystroke* paste)
    : keys_(keys), paste_(paste) {
    if (!session.active())
        follow(false);
    session.onChange([this](bool active) { follow(active); });
}

void SessionInputAccess::follow(bool active) {
    systemLog(active
                  ? "[Plumo] The session is active again: the keyboards and the virtual keyboard are opened "
                    "again, and push to talk is back."
                  : "[Plumo] The session is no longer the active one: the keyboards and the virtual keyboard "
                    "are closed, and push to talk is off until it is active again.");
    if (keys_)
        keys_->setSessionActive(active);
    if (paste_)
        paste_->setSessionActive(active);
}

}  // namespace plumo

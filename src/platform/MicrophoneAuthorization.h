#pragma once

#include <functional>
#include <string>

namespace plumo {

enum class MicrophoneAuthorizationStatus {
    notDetermined = 0,
    restricted = 1,
    denied = 2,
    authorized = 3,
    other = 4
};

// Whether the microphone may be used. On Linux: authorised when the sound
// server accepts the connection, denied when it refuses access, any other
// failure is `other`.
class MicrophoneAuthorization {
  public:
    virtual ~MicrophoneAuthorization() = default;
    virtual MicrophoneAuthorizationStatus status() = 0;
    // Why the last status() was `other`, as one sentence for the user (no sound
    // server running, for example); empty when there is nothing to say.
    virtual std::string otherStatusReason() const { return {}; }
    // Asks for access; `completion` may run on any thread.
    virtual void requestAccess(std::function<void(bool granted)> completion) = 0;
};

}  // namespace plumo

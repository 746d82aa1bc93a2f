#pragma once

#include <functional>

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
    // Asks for access; `completion` may run on any thread.
    virtual void requestAccess(std::function<void(bool granted)> completion) = 0;
};

}  // namespace plumo

#pragma once

#include "platform/MicrophoneAuthorization.h"

#include <thread>

namespace plumo {

// Microphone access on a PulseAudio server: authorised when the server accepts
// our connection, denied when it refuses access, `other` on any other failure
// (no server running, for example). There is nothing to ask the user: a request
// only looks again. Main thread only.
class PulseMicrophoneAuthorization final : public MicrophoneAuthorization {
  public:
    PulseMicrophoneAuthorization() = default;
    ~PulseMicrophoneAuthorization() override;

    MicrophoneAuthorizationStatus status() override;
    std::string otherStatusReason() const override { return otherReason_; }
    // Answers on a worker thread, never inside this call.
    void requestAccess(std::function<void(bool granted)> completion) override;

  private:
    std::thread request_;
    std::string otherReason_;
};

}  // namespace plumo

/*
 * Checks microphone access by opening a PulseAudio connection and mapping its result to a status.
 * Any error other than refused access keeps a description. requestAccess runs the same check on a
 * worker thread and passes the result to the callback.
 */
#include "platform/pulse/PulseMicrophoneAuthorization.h"

#include "platform/pulse/PulseConnection.h"

#include <pulse/error.h>

namespace plumo {

PulseMicrophoneAuthorization::~PulseMicrophoneAuthorization() {
    // Waits for a pending request so its worker cannot call status() on a destroyed object.
    if (request_.joinable())
        request_.join();
}

MicrophoneAuthorizationStatus PulseMicrophoneAuthorization::status() {
    PulseConnection connection("plumo-auth");
    int result = connection.connect();
    // Cleared on every check, so otherStatusReason describes only the latest `other` result.
    otherReason_.clear();
    if (result == 0)
        return MicrophoneAuthorizationStatus::authorized;
    if (result == -PA_ERR_ACCESS)
        return MicrophoneAuthorizationStatus::denied;
    otherReason_ = PulseConnection::describeError(result);
    return MicrophoneAuthorizationStatus::other;
}

void PulseMicrophoneAuthorization::requestAccess(std::function<void(bool granted)> completion) {
    // Joining first means at most one request thread exists at a time.
    if (request_.joinable())
        request_.join();
    request_ = std::thread([this, completion = std::move(completion)] {
        completion(status() == MicrophoneAuthorizationStatus::authorized);
    });
}

}  // namespace plumo

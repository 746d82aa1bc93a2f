#pragma once

#include "platform/Observable.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace plumo {

class SerialQueue;

// The sound server's device number (PulseAudio: the source or sink index plus
// one, so that 0 never names a device).
using AudioDeviceID = std::uint32_t;
// A platform status: 0 is success, anything else a failure, written as a signed decimal.
using AudioStatus = std::int32_t;

template <class T>
struct StatusOr {
    AudioStatus status = 0;
    T value{};
    bool ok() const { return status == 0; }
};

// The audio hardware as the dictation core sees it: input devices, the default
// output device with its mute flag and volume, and a device-list listener.
// Queries are synchronous and may be called from the main thread.
class AudioHardware {
  public:
    virtual ~AudioHardware() = default;

    // Devices with at least one input channel, in the server's order. Failure gives none.
    virtual std::vector<AudioDeviceID> inputCapableDevices() = 0;
    // The device's unique identifier (PulseAudio: the source name), or none when unreadable.
    virtual std::optional<std::string> deviceUID(AudioDeviceID device) = 0;
    // The device's name as the user knows it (PulseAudio: the description).
    virtual std::optional<std::string> deviceName(AudioDeviceID device) = 0;
    // Whether the device is built into the machine; none when unreadable.
    virtual std::optional<bool> isBuiltIn(AudioDeviceID device) = 0;
    // The default input device; value 0 means none.
    virtual StatusOr<AudioDeviceID> defaultInputDevice() = 0;

    // The default output device; value 0 means none.
    virtual StatusOr<AudioDeviceID> defaultOutputDevice() = 0;
    virtual bool hasMuteControl(AudioDeviceID device) = 0;
    virtual StatusOr<bool> isMuted(AudioDeviceID device) = 0;
    virtual AudioStatus setMuted(AudioDeviceID device, bool muted) = 0;
    // Volume from 0.0 (silent) to 1.0 (full).
    virtual StatusOr<float> volume(AudioDeviceID device) = 0;
    virtual AudioStatus setVolume(AudioDeviceID device, float volume) = 0;
    // Whether a failure says only that the sound server did not answer or is not
    // there (stopped, hung, restarting): the same call may succeed later.
    virtual bool isNoAnswer(AudioStatus status) const {
        (void)status;
        return false;
    }

    // Calls `listener` on `queue` whenever the list of input devices changes, and
    // when the sound server answers again after it was missing or silent.
    // The returned status is 0 when the listener was installed.
    virtual AudioStatus addDeviceListListener(SerialQueue& queue, std::function<void()> listener) = 0;
    // Forgets every listener delivered on `queue`; call before the queue goes away
    // (the hardware may outlive it). No listener is queued on it once this returns.
    virtual void removeDeviceListListeners(SerialQueue& queue) { (void)queue; }
};

}  // namespace plumo

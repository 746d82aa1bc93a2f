#pragma once

#include "platform/AudioHardware.h"

#include <pulse/volume.h>

#include <map>
#include <memory>
#include <mutex>

namespace plumo {

class PulseConnection;

// The audio hardware on a PulseAudio (or PipeWire) sound server. Input devices
// are the sources that are not monitors of an output: unique identifier = the
// source name, name = its description, built in = its card says it is internal
// (form factor "internal" or a PCI bus). Outputs are sinks; the volume is the
// average channel volume, 1.0 at the server's normal volume. Writing back the
// value last read restores the exact channel volumes read with it (a balance,
// a boost above 100 %), which the single number cannot carry.
// Every query blocks until the server answers; call from any thread but the
// connection's own, without its loop lock held.
class PulseAudioHardware final : public AudioHardware {
  public:
    explicit PulseAudioHardware(std::shared_ptr<PulseConnection> connection);
    ~PulseAudioHardware() override;

    std::vector<AudioDeviceID> inputCapableDevices() override;
    std::optional<std::string> deviceUID(AudioDeviceID device) override;
    std::optional<std::string> deviceName(AudioDeviceID device) override;
    std::optional<bool> isBuiltIn(AudioDeviceID device) override;
    StatusOr<AudioDeviceID> defaultInputDevice() override;

    StatusOr<AudioDeviceID> defaultOutputDevice() override;
    bool hasMuteControl(AudioDeviceID device) override;
    StatusOr<bool> isMuted(AudioDeviceID device) override;
    AudioStatus setMuted(AudioDeviceID device, bool muted) override;
    StatusOr<float> volume(AudioDeviceID device) override;
    AudioStatus setVolume(AudioDeviceID device, float volume) override;
    // No answer in time, no server, or the connection lost.
    bool isNoAnswer(AudioStatus status) const override;

    // The listener runs on `queue`, never on the connection's thread.
    AudioStatus addDeviceListListener(SerialQueue& queue, std::function<void()> listener) override;
    void removeDeviceListListeners(SerialQueue& queue) override;

  private:
    std::shared_ptr<PulseConnection> connection_;
    std::vector<SerialQueue*> listenerQueues_;  // registrations made through this object
    struct ReadVolume {
        float value = 0;
        pa_cvolume channels{};
    };
    std::mutex readVolumesMutex_;
    // The last few volume() answers of each sink, newest last.
    std::map<AudioDeviceID, std::vector<ReadVolume>> readVolumes_;
};

}  // namespace plumo

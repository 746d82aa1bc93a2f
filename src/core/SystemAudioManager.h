#pragma once

#include <cstdint>
#include <optional>

namespace plumo {

class AudioHardware;

// Mutes the default output device while a recording runs and restores it after,
// remembering the device it muted. What it remembered is kept until the restore
// has reached the device: a restore the sound server did not answer (stopped,
// restarting) waits for the next try, and a new mute meanwhile never reads the
// output it muted itself as the user's state. Main thread only.
class SystemAudioManager {
  public:
    explicit SystemAudioManager(AudioHardware& hardware);

    void muteSystemAudio();
    // True when nothing is left to restore; false when the sound server did not
    // answer and the remembered state waits for another try.
    bool restoreSystemAudio();
    // A restore was asked for and the sound server did not answer it.
    bool restoreWaiting() const { return restoreWaiting_; }
    // The status of the last write tried: 0 when the device took it.
    std::int32_t setMute(std::uint32_t device, bool mute);
    std::optional<std::uint32_t> getDefaultOutputDevice();
    std::optional<bool> isOutputMuted(std::uint32_t device);
    std::int32_t setOutputVolume(std::uint32_t device, float volume);

    std::optional<float> savedVolume() const { return savedVolume_; }
    std::optional<bool> wasMuted() const { return wasMuted_; }
    std::uint32_t defaultOutputDevice() const { return defaultOutputDevice_; }

  private:
    void forget();

    AudioHardware& hardware_;
    std::optional<float> savedVolume_;
    std::optional<bool> wasMuted_;
    std::uint32_t defaultOutputDevice_ = 0;
    bool restoreWaiting_ = false;
};

}  // namespace plumo

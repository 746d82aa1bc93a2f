#pragma once

#include <cstdint>
#include <optional>

namespace plumo {

class AudioHardware;

// Mutes the default output device while a recording runs and restores it after,
// remembering the device it muted. Main thread only.
class SystemAudioManager {
  public:
    explicit SystemAudioManager(AudioHardware& hardware);

    void muteSystemAudio();
    void restoreSystemAudio();
    void setMute(std::uint32_t device, bool mute);
    std::optional<std::uint32_t> getDefaultOutputDevice();
    std::optional<bool> isOutputMuted(std::uint32_t device);
    void setOutputVolume(std::uint32_t device, float volume);

    std::optional<float> savedVolume() const { return savedVolume_; }
    std::optional<bool> wasMuted() const { return wasMuted_; }
    std::uint32_t defaultOutputDevice() const { return defaultOutputDevice_; }

  private:
    AudioHardware& hardware_;
    std::optional<float> savedVolume_;
    std::optional<bool> wasMuted_;
    std::uint32_t defaultOutputDevice_ = 0;
};

}  // namespace plumo

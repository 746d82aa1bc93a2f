#include "core/SystemAudioManager.h"

namespace plumo {

SystemAudioManager::SystemAudioManager(AudioHardware& hardware) : hardware_(hardware) {}
void SystemAudioManager::muteSystemAudio() {}
void SystemAudioManager::restoreSystemAudio() {}
void SystemAudioManager::setMute(std::uint32_t, bool) {}
std::optional<std::uint32_t> SystemAudioManager::getDefaultOutputDevice() { return {}; }
std::optional<bool> SystemAudioManager::isOutputMuted(std::uint32_t) { return {}; }
void SystemAudioManager::setOutputVolume(std::uint32_t, float) {}

}  // namespace plumo

#include "core/TranscriptionManager.h"

namespace plumo {

std::vector<std::uint32_t> TranscriptionManager::inputCapableDevices() { return {}; }
std::vector<TranscriptionManager::AudioInputDevice> TranscriptionManager::enumerateInputDevices() { return {}; }
void TranscriptionManager::refreshInputDevices() {}
void TranscriptionManager::installDeviceChangeListener() {}

}  // namespace plumo

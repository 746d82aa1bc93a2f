#include "core/TranscriptionManager.h"

namespace plumo {

void TranscriptionManager::preconfigureAudioEngine() {}
Result<void> TranscriptionManager::startAudioEngine() { return {}; }
void TranscriptionManager::recreateAudioEngine() {}
Result<void> TranscriptionManager::applySelectedInputDevice() { return {}; }
Result<void> TranscriptionManager::installInputTap() { return {}; }
void TranscriptionManager::processAudioBuffer(CaptureState&, SerialQueue&,
                                              const std::shared_ptr<QueueConfined<std::vector<float>>>&,
                                              const AudioPCMBuffer&) {}

}  // namespace plumo

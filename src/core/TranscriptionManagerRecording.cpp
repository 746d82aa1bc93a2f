#include "core/TranscriptionManager.h"

namespace plumo {

void TranscriptionManager::startRecording() {}
void TranscriptionManager::stopRecording() {}
void TranscriptionManager::clearCapturedAudio() {}
void TranscriptionManager::transcribeCapturedAudio() {}
Task TranscriptionManager::transcribe(std::vector<float>) { co_return; }
std::vector<float> TranscriptionManager::normalizeSamples(std::vector<float> samples, float) { return samples; }
std::optional<std::string> TranscriptionManager::languageCode(std::string_view) { return {}; }
std::string TranscriptionManager::resolveEntryLanguage(bool, bool, const std::vector<SpeechEngineResult>&) const {
    return {};
}
void TranscriptionManager::handleTranscriptionResult(const std::string&, const std::string&) {}
void TranscriptionManager::reportTranscriptionFailure(const Error&) {}
SpeechDecodingOptions TranscriptionManager::decodingOptions() const { return {}; }
void TranscriptionManager::hideOverlayLater() {}

}  // namespace plumo

#pragma once

#include <string>

namespace plumo {

// The small floating "Recording" / "Transcribing" pill that the transcription
// manager drives. Main thread only.
class RecordingOverlay {
  public:
    virtual ~RecordingOverlay() = default;
    // "Recording" with the pulsing red dot; fades in.
    virtual void showRecording() = 0;
    // "Transcribing" without the dot; no animation.
    virtual void showTranscribing() = 0;
    // Stops the pulse and fades out.
    virtual void hide() = 0;
    // A few words on why the key did nothing ("No microphone found"), without the
    // dot; fades in, stays a moment, then fades out by itself.
    virtual void showNotice(const std::string& text) = 0;
};

}  // namespace plumo

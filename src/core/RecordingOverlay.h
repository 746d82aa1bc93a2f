#pragma once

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
};

}  // namespace plumo

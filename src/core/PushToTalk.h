#pragma once

namespace plumo {

class TranscriptionManager;

// The push-to-talk key's rules over the dictation service: pressing the key starts
// a recording unless one runs; releasing it stops the running one, whoever started
// it; a press that turns out to be part of a shortcut (the key held with another)
// throws away the recording that this press started, and only that one; choosing
// another key ends a running recording as a release would. Main thread only.
class PushToTalk {
  public:
    explicit PushToTalk(TranscriptionManager& transcription) : transcription_(transcription) {}
    PushToTalk(const PushToTalk&) = delete;
    PushToTalk& operator=(const PushToTalk&) = delete;

    void keyDown();
    void keyUp();
    // The held key turned out to be part of a shortcut.
    void keyChord();
    // Another key was chosen for push to talk.
    void keyChanged();

  private:
    TranscriptionManager& transcription_;
    bool keyStartedRecording_ = false;  // the running recording began with the held key
};

}  // namespace plumo

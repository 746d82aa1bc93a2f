/*
 * Maps key events onto the transcription manager; one flag marks whether the running recording
 * began with the current press, so a chord discards only that one.
 */
#include "core/PushToTalk.h"

#include "core/TranscriptionManager.h"

#include <utility>

namespace plumo {

void PushToTalk::keyDown() {
    keyStartedRecording_ = false;
    if (!transcription_.isRecording()) {
        transcription_.startRecording();
        // startRecording may leave no recording running, so the flag is read back from isRecording
        // rather than set to true.
        keyStartedRecording_ = transcription_.isRecording();
    }
}

void PushToTalk::keyUp() {
    keyStartedRecording_ = false;
    if (transcription_.isRecording())
        transcription_.stopRecording();
}

void PushToTalk::keyChord() {
    // Only the recording this press started: one begun with the button goes on.
    if (std::exchange(keyStartedRecording_, false) && transcription_.isRecording())
        transcription_.discardRecording();
}

void PushToTalk::keyChanged() {
    keyStartedRecording_ = false;
    if (transcription_.isRecording())
        transcription_.stopRecording();
}

}  // namespace plumo

/*
 * Records each overlay request as a string in `calls`, in the order made, so tests can compare the
 * whole sequence at once.
 */
#pragma once

#include "core/RecordingOverlay.h"

#include <string>
#include <vector>

namespace plumo {

class FakeRecordingOverlay final : public RecordingOverlay {
  public:
    std::vector<std::string> calls;  // "recording", "transcribing", "hide", "notice: <text>"
    void showRecording() override { calls.push_back("recording"); }
    void showTranscribing() override { calls.push_back("transcribing"); }
    void hide() override { calls.push_back("hide"); }
    // The notice text follows "notice: " unchanged.
    void showNotice(const std::string& text) override { calls.push_back("notice: " + text); }
};

}  // namespace plumo

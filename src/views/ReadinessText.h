#pragma once

#include "core/ModelLoader.h"
#include "core/Problem.h"
#include "platform/SpeechEngine.h"

#include <optional>
#include <string>

namespace plumo {

// What decides whether the push-to-talk key can record now.
struct ReadinessInputs {
    ModelState model;
    DownloadAmount downloadAmount;
    bool microphoneAuthorized = true;
    // Why the microphone is not authorised, when the manager knows (no sound server, say).
    std::optional<Problem> problem;
    bool hasInputDevices = true;
    // The key's presses reach Plumo (Wayland: a keyboard device can be read).
    bool keyHeard = true;
};

// The overlay's few words for a refusal of the key; none for a problem that is
// no refusal.
std::optional<std::string> keyRefusalNotice(const Problem& refusal, const ReadinessInputs& state);

// Why the key cannot record now, in the same few words; none when it can.
std::optional<std::string> notReadyReason(const ReadinessInputs& state);

// The tray icon's tooltip: the program's name, and why it is not ready when it is not.
std::string statusToolTip(const ReadinessInputs& state);

// Under a failed model load: the cause in plain words, and what helps.
std::string modelFailureAdvice(const ModelState& failed);

}  // namespace plumo

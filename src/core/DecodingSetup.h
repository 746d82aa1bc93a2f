#pragma once

#include "platform/SpeechEngine.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plumo {

// How one recording is put to the speech engine and how its answer is read: the
// samples prepared, the decoding options for the model and the language setting,
// the texts joined, and the language the history entry records. Pure: no state
// beyond what it is built from, any thread.
class DecodingSetup {
  public:
    DecodingSetup(std::string_view modelName, std::string_view languageSetting);

    // The engine's options: dictation's defaults, with what depends on the model
    // and the language setting.
    const SpeechDecodingOptions& options() const { return options_; }
    // The language of the history entry for `results`, given the language setting as
    // it stands when they arrive: "en" for an English-only model on "auto", the first
    // language the engine detected (else "auto") when it was asked to detect, otherwise
    // the setting unchanged.
    std::string entryLanguage(std::string_view settingNow,
                              const std::vector<SpeechEngineResult>& results) const;

    // The samples raised to a peak of 0.6 when quieter (near-silence is left alone),
    // between half-second margins of silence.
    static std::vector<float> preparedSamples(std::vector<float> samples);
    // Raises a quiet recording to `targetPeak`; loud ones are never attenuated.
    static std::vector<float> normalizeSamples(std::vector<float> samples, float targetPeak);
    // The texts of the results in order, one blank between them, trimmed at the ends.
    static std::string joinedText(const std::vector<SpeechEngineResult>& results);
    // The engine's language code for a language setting such as "pt-BR": its first
    // non-empty piece, lowercased; none when it has none.
    static std::optional<std::string> languageCode(std::string_view setting);
    static bool isEnglishOnlyModel(std::string_view modelName) { return modelName.ends_with(".en"); }

  private:
    bool englishOnly_;
    SpeechDecodingOptions options_;
};

}  // namespace plumo

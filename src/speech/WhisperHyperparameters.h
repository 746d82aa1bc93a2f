#pragma once

#include "platform/Error.h"
#include "speech/JsonDocument.h"

#include <string_view>

namespace plumo {

// The sizes of a Whisper model (config.json).
struct WhisperHyperparameters {
    int dModel = 0;
    int encoderLayers = 0;
    int decoderLayers = 0;
    int encoderHeads = 0;
    int decoderHeads = 0;
    int encoderFfn = 0;
    int decoderFfn = 0;
    int melBins = 0;
    int vocabSize = 0;
    int maxSourcePositions = 0;  // encoder positions: half the spectrogram frames of a window
    int maxTargetPositions = 0;  // decoder context
};

// The sizes of a model's config.json, each checked against its range and the
// shapes the engine computes; `config` is the parsed file.
Result<WhisperHyperparameters> readHyperparameters(const json::Document& config);
// The same from the file's text (for tests and fuzzers).
Result<WhisperHyperparameters> parseHyperparameters(std::string_view configJson);

}  // namespace plumo

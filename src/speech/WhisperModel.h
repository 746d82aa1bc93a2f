#pragma once

#include "platform/Error.h"
#include "speech/SafeTensors.h"
#include "speech/Tokenizer.h"
#include "speech/kernels/LargeBuffer.h"
#include "speech/kernels/MatrixProduct.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// The token ids that decoding needs (config.json, generation_config.json and
// the tokenizer's added tokens).
struct WhisperVocabulary {
    int endOfText = -1;
    int startOfTranscript = -1;
    int transcribe = -1;
    int translate = -1;
    int noTimestamps = -1;
    int noSpeech = -1;         // -1 when the tokenizer has none
    int startOfPrevious = -1;  // -1 when the tokenizer has none
    bool multilingual = false;
    std::vector<int> suppressTokens;       // never sampled
    std::vector<int> beginSuppressTokens;  // not sampled as the first token (blank and end of text)
    std::vector<int> specialTokens;        // never part of the text
    struct Language {
        std::string code;  // "de"
        int token;
    };
    std::vector<Language> languages;

    std::optional<int> languageToken(const std::string& code) const;
    bool isTimestamp(int id) const { return noTimestamps >= 0 && id > noTimestamps; }
};

// Weights are 32-bit floats, row-major in the checkpoint's layout: a linear layer
// is [out][in], a convolution [out][in][kernel].
//
// The layers whose products always have many rows (the encoder's, and the
// decoder's cross-attention keys and values, which read the encoder's output)
// are packed once at load for the processor's product kernels, and computed
// from the packed copy alone: for those `weight` is null, and nothing keeps the
// file's copy.
struct Linear {
    const float* weight = nullptr;  // null for packed layers
    const float* bias = nullptr;    // null for the key projections
    int in = 0;
    int out = 0;
    PackedMatrix packed;  // empty for layers computed from `weight`
};

struct Norm {
    const float* weight = nullptr;
    const float* bias = nullptr;
};

struct Attention {
    Linear query, key, value, out;
};

struct EncoderLayer {
    Norm attentionNorm;
    Attention selfAttention;
    Norm mlpNorm;
    Linear fc1, fc2;
};

struct DecoderLayer {
    Norm selfAttentionNorm;
    Attention selfAttention;
    Norm crossAttentionNorm;
    Attention crossAttention;
    Norm mlpNorm;
    Linear fc1, fc2;
};

// A loaded model: read-only after loading and shared by every transcription.
struct WhisperModel {
    WhisperHyperparameters sizes;
    WhisperVocabulary vocabulary;
    Tokenizer tokenizer;

    // The convolutions ([d][mel][3] and [d][d][3]), packed as linear layers over gathered columns.
    const float* conv1Bias = nullptr;
    const float* conv2Bias = nullptr;
    PackedMatrix conv1Packed, conv2Packed;
    const float* encoderPositions = nullptr;  // [maxSource][d]
    std::vector<EncoderLayer> encoderLayers;
    Norm encoderNorm;

    const float* tokenEmbedding = nullptr;  // [vocab][d], also the output projection
    // The output projection in half precision where the processor has a kernel for it; empty otherwise.
    LargeVector<std::uint16_t> outputProjectionHalf;
    const float* decoderPositions = nullptr;  // [maxTarget][d]
    std::vector<DecoderLayer> decoderLayers;
    Norm decoderNorm;

    // Bytes of the weights as 32-bit floats.
    std::size_t weightBytes = 0;

    // Storage behind the pointers above: the packed layers hold their own; the
    // other weights are copied out of the file into memory of their own, except
    // the token embedding where the output projection has a half-precision copy;
    // then only the rows of the tokens fed in are read, from the mapped file.
    MappedFile file;
    FloatArena weights;
    FloatArena packedWeights;  // behind every PackedMatrix above
};

// Reads a model folder (config.json, generation_config.json, tokenizer.json,
// model.safetensors). Everything is checked against the configuration; a model
// that does not fit gives an error with a readable description.
Result<std::shared_ptr<const WhisperModel>> loadWhisperModel(const std::filesystem::path& folder);

// The parts of loading that tests and fuzzers reach alone.
Result<WhisperHyperparameters> parseHyperparameters(std::string_view configJson);
// The token ids of config.json and generation_config.json, checked against a vocabulary of `vocabSize`.
Result<WhisperVocabulary> parseVocabulary(std::string_view configJson, std::string_view generationJson,
                                          const Tokenizer& tokenizer, int vocabSize);

}  // namespace plumo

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

// Every weight matrix is held once, in 16 bits; biases and norms are 32-bit
// floats. A weight matrix that is not packed is half precision (IEEE binary16),
// row-major in the checkpoint's layout: a linear layer is [out][in].
//
// The layers whose products always have many rows (the encoder's, and the
// decoder's cross-attention keys and values, which read the encoder's output)
// are packed once at load for the processor's product kernels (bfloat16 or
// half precision, by the model's arithmetic), and computed from the packed copy
// alone: for those `weight` is null.
struct Linear {
    const std::uint16_t* weight = nullptr;  // half precision; null for packed layers
    const float* bias = nullptr;            // null for the key projections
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
    const std::uint16_t* encoderPositions = nullptr;  // [maxSource][d], half precision
    std::vector<EncoderLayer> encoderLayers;
    Norm encoderNorm;

    const std::uint16_t* tokenEmbedding = nullptr;  // [vocab][d], half precision; also the output projection
    const std::uint16_t* decoderPositions = nullptr;  // [maxTarget][d], half precision
    std::vector<DecoderLayer> decoderLayers;
    Norm decoderNorm;

    // The arithmetic of the products with packed weights.
    ProductPrecision arithmetic = ProductPrecision::f32;

    // Bytes of the weights as 32-bit floats, and as held here.
    std::size_t weightBytes = 0;
    std::size_t heldBytes = 0;

    // Storage behind the pointers above; nothing points into the file, which is
    // closed once the model is loaded.
    FloatArena floats;         // biases and norms
    HalfArena halves;          // the weight matrices that are not packed, and the embeddings
    FloatArena packedWeights;  // behind every PackedMatrix above
};

struct WhisperLoadOptions {
    // The arithmetic of products with packed weights; unset: speechArithmetic().
    std::optional<ProductPrecision> arithmetic;
};

// The arithmetic a model loads with by default: bfloat16 where the processor
// multiplies it (AVX512-BF16 or AMX, within ONEDNN_MAX_CPU_ISA), float
// otherwise or when PLUMO_SPEECH_F32=1 is set (read at each call).
ProductPrecision speechArithmetic();

// Reads a model folder (config.json, generation_config.json, tokenizer.json,
// model.safetensors). Everything is checked against the configuration; a model
// that does not fit gives an error with a readable description. Logs the
// arithmetic chosen.
Result<std::shared_ptr<const WhisperModel>> loadWhisperModel(const std::filesystem::path& folder,
                                                             const WhisperLoadOptions& options = {});

// The parts of loading that tests and fuzzers reach alone.
Result<WhisperHyperparameters> parseHyperparameters(std::string_view configJson);
// The token ids of config.json and generation_config.json, checked against a vocabulary of `vocabSize`.
Result<WhisperVocabulary> parseVocabulary(std::string_view configJson, std::string_view generationJson,
                                          const Tokenizer& tokenizer, int vocabSize);

}  // namespace plumo

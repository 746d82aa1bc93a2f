#pragma once

#include "platform/Error.h"
#include "speech/Tokenizer.h"
#include "speech/WhisperHyperparameters.h"
#include "speech/WhisperVocabulary.h"
#include "speech/kernels/LargeBuffer.h"
#include "speech/kernels/PackedMatrix.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plumo {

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
// otherwise or when PLUMO_SPEECH_F32=1 is set (read at each call, and once at
// each load).
ProductPrecision speechArithmetic();

// Reads a model folder (config.json, generation_config.json, tokenizer.json,
// model.safetensors). Everything is checked against the configuration; a model
// that does not fit, or whose weights are damaged (NaN or infinite values
// among them), gives an error with a readable description. Logs the arithmetic
// chosen. Throws std::bad_alloc when memory runs out.
Result<std::shared_ptr<const WhisperModel>> loadWhisperModel(const std::filesystem::path& folder,
                                                             const WhisperLoadOptions& options = {});

}  // namespace plumo

#pragma once

#include "speech/MelSpectrogram.h"
#include "speech/WhisperModel.h"
#include "speech/kernels/LargeBuffer.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace plumo {

// What one transcription needs besides the model: the spectrogram, the
// encoder's activations, the cross-attention keys and values of the current
// window, the decoder's key/value cache and scratch buffers. Everything is
// sized once here, in one block of memory (in huge pages, so one block wastes
// at most one page's rounding); encoding and decoding do not allocate. The
// keys and values of both attention caches are half precision: they are read
// at every decoding step, and halving them halves what a step reads besides
// the weights.
struct WhisperState {
    explicit WhisperState(const WhisperModel& model);
    WhisperState(const WhisperState&) = delete;
    WhisperState& operator=(const WhisperState&) = delete;

    MelSpectrogram spectrogram;
    LargeVector<std::byte> memory;  // behind every span and pointer below
    std::span<float> mel;           // [3000][mel]
    // One stretch for the buffers of the encoder's successive phases: the
    // spectrogram's workspace, then the convolutions' (first output, columns),
    // then the layers' (scores, hidden), which the decoder uses too.
    std::span<float> scratch;
    float* wide = nullptr;     // [3000][d]: first convolution's output
    float* columns = nullptr;  // convolution input columns
    std::span<float> x;        // [1500][d]: the residual stream (encoder), then decoder rows
    std::span<float> normed;   // [1500][d]
    std::span<float> query;    // [1500][d]
    std::span<float> key;      // [1500][d]
    std::span<float> value;    // [1500][d]
    std::span<float> mixed;    // [1500][d]: attention output before the projection
    float* scores = nullptr;   // attention weights: a part of scoresPerSlot floats for each core
    std::size_t scoresPerSlot = 0;
    float* hidden = nullptr;  // [1500][ffn]; in the encoder's attention, its by-head copies
    // One query row's attention in parts over ranges of keys: each part's
    // weighted values, largest score and sum of exponentials.
    std::vector<float> partials;

    std::span<std::uint16_t> crossKeys;    // [decoder layers][heads][1500][d / heads]
    std::span<std::uint16_t> crossValues;  // [decoder layers][heads][1500][d / heads]
    std::span<std::uint16_t> selfKeys;     // [decoder layers][maxTarget][d]
    std::span<std::uint16_t> selfValues;   // [decoder layers][maxTarget][d]
    int cachedTokens = 0;                  // tokens in the self-attention cache
    std::vector<float> logits;             // [vocab]
    std::vector<float> firstLogits;        // [vocab]
};

// Spectrogram and encoder for one window of up to 30 s, then the cross-attention
// keys and values of every decoder layer. Forgets the decoded tokens.
void encodeWindow(const WhisperModel& model, WhisperState& state, std::span<const float> samples);

// Appends `tokens` to the decoded sequence (at most maxTargetPositions in all)
// and writes the logits that follow the last of them to state.logits; with
// `wantFirst`, also those that follow the first of them to state.firstLogits.
void decodeTokens(const WhisperModel& model, WhisperState& state, std::span<const int> tokens,
                  bool wantFirst = false);

}  // namespace plumo

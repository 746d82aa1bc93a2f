#pragma once

#include "speech/MelSpectrogram.h"
#include "speech/WhisperModel.h"

#include <span>
#include <vector>

namespace plumo {

// What one transcription needs besides the model: the spectrogram, the
// encoder's activations, the cross-attention keys and values of the current
// window, the decoder's key/value cache and scratch buffers. Everything is
// sized once here; encoding and decoding do not allocate.
struct WhisperState {
    explicit WhisperState(const WhisperModel& model);
    WhisperState(const WhisperState&) = delete;
    WhisperState& operator=(const WhisperState&) = delete;

    MelSpectrogram spectrogram;
    std::vector<float> mel;  // [3000][mel]
    // One arena for the buffers of the encoder's successive phases: the
    // spectrogram's workspace, then the convolutions' (first output, columns),
    // then the layers' (scores, hidden), which the decoder uses too.
    std::vector<float> scratch;
    float* wide = nullptr;      // [3000][d]: first convolution's output
    float* columns = nullptr;   // convolution input columns
    std::vector<float> x;       // [1500][d]: the residual stream (encoder), then decoder rows
    std::vector<float> normed;  // [1500][d]
    std::vector<float> query;   // [1500][d]
    std::vector<float> key;     // [1500][d]
    std::vector<float> value;   // [1500][d]
    std::vector<float> mixed;   // [1500][d]: attention output before the projection
    float* scores = nullptr;    // [1500][1500]: one head's attention weights
    float* hidden = nullptr;    // [1500][ffn]

    std::vector<float> crossKeys;    // [decoder layers][1500][d]
    std::vector<float> crossValues;  // [decoder layers][1500][d]
    std::vector<float> selfKeys;     // [decoder layers][maxTarget][d]
    std::vector<float> selfValues;   // [decoder layers][maxTarget][d]
    int cachedTokens = 0;            // tokens in the self-attention cache
    std::vector<float> logits;       // [vocab]
    std::vector<float> firstLogits;  // [vocab]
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

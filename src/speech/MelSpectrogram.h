#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace plumo {

constexpr int kSampleRate = 16000;
constexpr int kFftSize = 400;                               // 25 ms
constexpr int kHopLength = 160;                             // 10 ms
constexpr int kWindowFrames = 3000;                         // one 30-second window
constexpr int kWindowSamples = kWindowFrames * kHopLength;  // 480000
constexpr int kFrequencyBins = kFftSize / 2 + 1;            // 201

// The slaney-style mel filterbank over 0..8 kHz: [bins][201], each filter
// normalised by its width.
std::vector<float> melFilterbank(int melBins);

// The log-mel spectrogram of one window. Buffers are sized once; compute() does
// not allocate.
class MelSpectrogram {
  public:
    explicit MelSpectrogram(int melBins);

    int melBins() const { return melBins_; }
    // The scratch floats that compute() needs; callers may lend it from a larger arena.
    static std::size_t workspaceSize();
    // Up to 30 s of 16 kHz samples, zero-padded to a full window, into `out`
    // ([3000][melBins], time-major): power spectrum of Hann-windowed frames
    // (centred, reflected at the edges), mel filters, log10 clamped to 8 below
    // the maximum, then scaled as (x + 4) / 4.
    void compute(std::span<const float> samples, std::span<float> out, std::span<float> workspace);
    // The same with a workspace of its own, allocated on first use.
    void compute(std::span<const float> samples, std::span<float> out);

  private:
    int melBins_;
    std::vector<float> filters_;  // [bins][201]
    std::vector<float> basis_;    // [400][402]: window times cosine and sine per frequency
    std::vector<float> ownWorkspace_;
    std::vector<float> maxima_;  // the largest value of each core's frames
};

}  // namespace plumo

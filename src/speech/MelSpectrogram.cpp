/*
 * Turns up to 30 s of 16 kHz audio into a log-mel spectrogram. The constructor builds the mel
 * filterbank and a DFT basis with the Hann window folded in, so each step of compute is a matrix
 * product: frames times basis gives real and imaginary parts, and their powers times the
 * filterbank give mel energies. Workers from the shared pool take runs of frames and record their
 * largest log value in maxima_. The 8-below-maximum floor is applied only after all workers
 * finish, so maxima_ is state that one object shares between its compute calls.
 */
#include "speech/MelSpectrogram.h"

#include "speech/kernels/ComputePool.h"
#include "speech/kernels/MatrixProduct.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace plumo {

namespace {

double hertzToMel(double f) {
    // Below 1 kHz the scale is linear at 200/3 Hz per mel, which puts 1 kHz at mel 15. Above that,
    // mels grow with the logarithm of frequency, 27 mels per factor of 6.4.
    constexpr double linearEnd = 1000.0, linearStep = 200.0 / 3.0;
    const double logStep = std::log(6.4) / 27.0;
    if (f < linearEnd)
        return f / linearStep;
    return linearEnd / linearStep + std::log(f / linearEnd) / logStep;
}

double melToHertz(double m) {
    constexpr double linearEnd = 1000.0, linearStep = 200.0 / 3.0;
    const double logStep = std::log(6.4) / 27.0;
    const double melEnd = linearEnd / linearStep;
    // This inverts hertzToMel, with the same break point at mel 15.
    if (m < melEnd)
        return m * linearStep;
    return linearEnd * std::exp(logStep * (m - melEnd));
}

}  // namespace

std::vector<float> melFilterbank(int melBins) {
    // melBins + 2 edges are spaced evenly in mel from 0 to the mel of 8 kHz. Filter m spans edges
    // m to m+2 and peaks at edge m+1.
    const double maxMel = hertzToMel(kSampleRate / 2.0);
    std::vector<double> edges(static_cast<std::size_t>(melBins + 2));
    for (int i = 0; i < melBins + 2; ++i)
        edges[static_cast<std::size_t>(i)] = melToHertz(maxMel * i / (melBins + 1));
    std::vector<float> filters(static_cast<std::size_t>(melBins) * kFrequencyBins);
    for (int m = 0; m < melBins; ++m) {
        const double lower = edges[static_cast<std::size_t>(m)],
                     centre = edges[static_cast<std::size_t>(m + 1)],
                     upper = edges[static_cast<std::size_t>(m + 2)];
        // Area normalisation: a triangle with a base of upper − lower Hz gets a peak of 2/(upper −
        // lower), so the wider high-frequency filters do not outweigh the narrow ones.
        const double norm = 2.0 / (upper - lower);
        for (int k = 0; k < kFrequencyBins; ++k) {
            // Bin k lies at k × 40 Hz, since 8000 Hz is spread over 200 steps.
            const double f = k * (kSampleRate / 2.0) / (kFrequencyBins - 1);
            // Outside the triangle one slope is negative, so the min is negative and max with 0
            // clears it.
            const double rising = (f - lower) / (centre - lower), falling = (upper - f) / (upper - centre);
            filters[static_cast<std::size_t>(m) * kFrequencyBins + static_cast<std::size_t>(k)] =
                static_cast<float>(std::max(0.0, std::min(rising, falling)) * norm);
        }
    }
    return filters;
}

MelSpectrogram::MelSpectrogram(int melBins)
    : melBins_(melBins),
      filters_(melFilterbank(melBins)),
      basis_(static_cast<std::size_t>(kFftSize) * 2 * kFrequencyBins),
      maxima_(static_cast<std::size_t>(ComputePool::shared().threads())) {
    // The DFT of a 400-point frame as one matrix product; the periodic Hann window is folded in.
    for (int n = 0; n < kFftSize; ++n) {
        // A periodic Hann window divides by N = 400, not N − 1.
        const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / kFftSize);
        for (int k = 0; k < kFrequencyBins; ++k) {
            // k·n is reduced modulo 400 before scaling, so the angle stays within [0, 2π) and cos
            // and sin stay accurate.
            const double angle = 2.0 * std::numbers::pi *
                                 static_cast<double>((static_cast<long>(k) * n) % kFftSize) / kFftSize;
            // Row n holds 201 interleaved (cos, −sin) pairs. The product therefore lays each
            // frame's spectrum out as re, im pairs, 402 floats per frame.
            auto row = static_cast<std::size_t>(n) * 2 * kFrequencyBins + 2 * static_cast<std::size_t>(k);
            basis_[row] = static_cast<float>(window * std::cos(angle));
            basis_[row + 1] = static_cast<float>(-window * std::sin(angle));
        }
    }
}

namespace {

// The workspace's parts: the frames, their spectra and powers.
constexpr std::size_t kFrames = static_cast<std::size_t>(kWindowFrames) * kFftSize;
// Floats per part: 3000×400 for frames, 3000×402 for spectra and 3000×201 for powers, laid end to
// end in the workspace.
constexpr std::size_t kSpectrum = static_cast<std::size_t>(kWindowFrames) * 2 * kFrequencyBins;
constexpr std::size_t kPower = static_cast<std::size_t>(kWindowFrames) * kFrequencyBins;

}  // namespace

std::size_t MelSpectrogram::workspaceSize() {
    return kFrames + kSpectrum + kPower;
}

void MelSpectrogram::compute(std::span<const float> samples, std::span<float> out) {
    // The workspace is sized on the first call only; later calls reuse it without allocating.
    if (ownWorkspace_.empty())
        ownWorkspace_.resize(workspaceSize());
    compute(samples, out, ownWorkspace_);
}

void MelSpectrogram::compute(std::span<const float> samples, std::span<float> out,
                             std::span<float> workspace) {
    float* frames = workspace.data();
    float* spectrum = frames + kFrames;
    float* power = spectrum + kSpectrum;
    // Samples past 480000 are ignored, and a shorter input reads as zeros beyond its end.
    const std::size_t count = std::min<std::size_t>(samples.size(), kWindowSamples);
    // Centred frames: the window is reflected at both ends (without repeating the edge sample).
    auto padded = [&](long i) {
        // Frame t is centred on sample t·160, so padded index i maps to sample i − 200. A negative
        // j reflects about sample 0 (−3 reads 3). A j past the end reflects about the last sample
        // of the full window (480002 reads 479996), and that sample is zero when the input is
        // short.
        long j = i - kFftSize / 2;
        if (j < 0)
            j = -j;
        if (j >= kWindowSamples)
            j = 2 * (kWindowSamples - 1) - j;
        return static_cast<std::size_t>(j) < count ? samples[static_cast<std::size_t>(j)] : 0.0f;
    };
    const auto bins = static_cast<std::size_t>(melBins_);
    // Reset on every call. Each worker writes only its own slot, so no two workers share an entry.
    std::fill(maxima_.begin(), maxima_.end(), -INFINITY);

    // Each core takes a run of frames through every step, up to the log, while they are in its cache.
    ComputePool::shared().run(kWindowFrames, 64, [&](int begin, int end, int slot) {
        const auto first = static_cast<std::size_t>(begin);
        const int n = end - begin;
        for (int t = begin; t < end; ++t)
            for (int i = 0; i < kFftSize; ++i)
                frames[static_cast<std::size_t>(t) * kFftSize + static_cast<std::size_t>(i)] =
                    padded(static_cast<long>(t) * kHopLength + i);
        multiply(n, 2 * kFrequencyBins, kFftSize, frames + first * kFftSize, kFftSize, basis_.data(),
                 2 * kFrequencyBins, 1, spectrum + first * 2 * kFrequencyBins, 2 * kFrequencyBins);
        // Power of each frequency bin: re² + im², taken from the interleaved pairs of this
        // worker's frames only.
        for (std::size_t i = first * kFrequencyBins; i < static_cast<std::size_t>(end) * kFrequencyBins;
             ++i) {
            const float re = spectrum[2 * i], im = spectrum[2 * i + 1];
            power[i] = re * re + im * im;
        }
        // filters_ is stored as [bins][201] and is passed with strides 1 and 201, so it serves as
        // the 201×bins right-hand matrix.
        multiply(n, melBins_, kFrequencyBins, power + first * kFrequencyBins, kFrequencyBins, filters_.data(),
                 1, kFrequencyBins, out.data() + first * bins, melBins_);
        float maximum = -INFINITY;
        for (std::size_t i = first * bins; i < static_cast<std::size_t>(end) * bins; ++i) {
            // Clamping at 1e-10 makes log10 of silence −10 rather than −infinity.
            out[i] = std::log10(std::max(out[i], 1e-10f));
            maximum = std::max(maximum, out[i]);
        }
        // The value is combined with max because a slot may take several runs of frames in one
        // call.
        maxima_[static_cast<std::size_t>(slot)] = std::max(maxima_[static_cast<std::size_t>(slot)], maximum);
    });

    // The dynamic range is limited to 8 decades. For example, a maximum of 2.0 sets the floor at
    // −6.0, and (x + 4)/4 then maps 2.0 to 1.5 and −6.0 to −0.5.
    const float floor = *std::max_element(maxima_.begin(), maxima_.end()) - 8.0f;
    const std::size_t total = static_cast<std::size_t>(kWindowFrames) * bins;
    for (std::size_t i = 0; i < total; ++i) out[i] = (std::max(out[i], floor) + 4.0f) / 4.0f;
}

}  // namespace plumo

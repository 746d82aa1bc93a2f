#include "speech/MelSpectrogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>

namespace plumo::test {
namespace {

// The log-mel spectrogram computed the slow way: a direct DFT of each centred,
// reflected, Hann-windowed frame in double precision, and triangular filters
// built here from the slaney mel scale. Only the first `frames` frames are
// computed; the audio must end before them, so that the maximum lies among them.
std::vector<double> directLogMel(const std::vector<float>& audio, int bins, int frames) {
    std::vector<double> x(kWindowSamples, 0.0);
    std::copy(audio.begin(), audio.end(), x.begin());
    auto mel = [](double f) { return f < 1000 ? 3 * f / 200 : 15 + 27 * std::log(f / 1000) / std::log(6.4); };
    auto hz = [](double m) { return m < 15 ? 200 * m / 3 : 1000 * std::exp((m - 15) * std::log(6.4) / 27); };
    std::vector<double> edges;
    for (int i = 0; i < bins + 2; ++i) edges.push_back(hz(mel(8000.0) * i / (bins + 1)));

    std::vector<double> out(static_cast<std::size_t>(frames) * static_cast<std::size_t>(bins));
    std::vector<double> power(kFrequencyBins);
    for (int t = 0; t < frames; ++t) {
        for (int k = 0; k < kFrequencyBins; ++k) {
            std::complex<double> sum = 0;
            for (int n = 0; n < kFftSize; ++n) {
                long i = static_cast<long>(t) * kHopLength + n - kFftSize / 2;
                if (i < 0)
                    i = -i;
                if (i >= kWindowSamples)
                    i = 2 * (kWindowSamples - 1) - i;
                const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / kFftSize);
                sum += w * x[static_cast<std::size_t>(i)] *
                       std::polar(1.0, -2 * std::numbers::pi * k * n / kFftSize);
            }
            power[static_cast<std::size_t>(k)] = std::norm(sum);
        }
        for (int m = 0; m < bins; ++m) {
            double energy = 0;
            const double lo = edges[static_cast<std::size_t>(m)],
                         mid = edges[static_cast<std::size_t>(m + 1)],
                         hi = edges[static_cast<std::size_t>(m + 2)];
            for (int k = 0; k < kFrequencyBins; ++k) {
                const double f = 8000.0 * k / (kFrequencyBins - 1);
                const double weight =
                    std::max(0.0, std::min((f - lo) / (mid - lo), (hi - f) / (hi - mid))) * 2 / (hi - lo);
                energy += weight * power[static_cast<std::size_t>(k)];
            }
            out[static_cast<std::size_t>(t) * static_cast<std::size_t>(bins) + static_cast<std::size_t>(m)] =
                std::log10(std::max(energy, 1e-10));
        }
    }
    const double top = *std::max_element(out.begin(), out.end());
    for (auto& v : out) v = (std::max(v, top - 8) + 4) / 4;
    return out;
}

TEST(MelSpectrogram, MatchesADirectDft) {
    // A chirp plus noise over 2.5 s, then the zero padding of the window.
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> audio(40000);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const double s = static_cast<double>(i) / kSampleRate;
        audio[i] =
            0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * (200 + 600 * s) * s)) + noise(random);
    }
    for (int bins : {80, 128}) {
        MelSpectrogram spectrogram(bins);
        std::vector<float> fast(static_cast<std::size_t>(kWindowFrames) * static_cast<std::size_t>(bins));
        spectrogram.compute(audio, fast);
        // Every frame up to the end of the audio and a stretch of the silence after it.
        const int frames = 300;
        const auto slow = directLogMel(audio, bins, frames);
        double worst = 0;
        for (int t = 0; t < frames; ++t)
            for (int m = 0; m < bins; ++m) {
                const auto i = static_cast<std::size_t>(t) * static_cast<std::size_t>(bins) +
                               static_cast<std::size_t>(m);
                worst = std::max(worst, std::abs(fast[i] - slow[i]));
            }
        EXPECT_LT(worst, 2e-3) << bins << " bins";
    }
}

TEST(MelSpectrogram, SilenceIsFlatAndLongAudioIsCutToOneWindow) {
    MelSpectrogram spectrogram(80);
    std::vector<float> out(static_cast<std::size_t>(kWindowFrames) * 80);
    spectrogram.compute(std::vector<float>(100, 0.0f), out);
    for (float v : out) ASSERT_FLOAT_EQ(v, (-10.0f + 4.0f) / 4.0f);

    // Samples after 30 s do not reach the spectrogram.
    std::vector<float> longAudio(kWindowSamples + 16000, 0.0f);
    std::fill(longAudio.begin() + kWindowSamples, longAudio.end(), 0.9f);
    spectrogram.compute(longAudio, out);
    for (float v : out) ASSERT_FLOAT_EQ(v, (-10.0f + 4.0f) / 4.0f);
}

}  // namespace
}  // namespace plumo::test

/*
 * Cuts audio into windows of at most maxLength samples, choosing quiet places for the cuts.
 * splitAtQuietPoints first measures the RMS level of every 1600-sample frame and derives a voicing
 * threshold from the loudest frame. It then places one cut at a time in the second half of the
 * window that starts at begin, until the remainder fits. A maxLength too short for that search
 * falls back to splitEvenly.
 */
#include "speech/VoiceActivity.h"

#include <algorithm>
#include <cmath>

namespace plumo {

namespace {

constexpr std::size_t kFrame = 1600;  // 100 ms at 16 kHz

}  // namespace

// Example: count = 10 and maxLength = 4 give [0,4), [4,8) and [8,10); a count of 0 gives no
// ranges. maxLength must be positive.
std::vector<SampleRange> splitEvenly(std::size_t count, std::size_t maxLength) {
    std::vector<SampleRange> ranges;
    for (std::size_t begin = 0; begin < count; begin += maxLength)
        ranges.push_back({begin, std::min(count, begin + maxLength)});
    return ranges;
}

std::vector<SampleRange> splitAtQuietPoints(std::span<const float> samples, std::size_t maxLength) {
    // max with 1 keeps the step of splitEvenly positive when maxLength is 0.
    if (maxLength < 2 * kFrame)
        return splitEvenly(samples.size(), std::max<std::size_t>(1, maxLength));
    const std::size_t frames = (samples.size() + kFrame - 1) / kFrame;
    std::vector<float> energy(frames);
    float loudest = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        double sum = 0;
        const std::size_t end = std::min(samples.size(), (f + 1) * kFrame);
        for (std::size_t i = f * kFrame; i < end; ++i) sum += static_cast<double>(samples[i]) * samples[i];
        // The last frame may be short, so its RMS divides by its own length.
        energy[f] = static_cast<float>(std::sqrt(sum / static_cast<double>(end - f * kFrame)));
        loudest = std::max(loudest, energy[f]);
    }
    // A frame is voiced when it is within 30 dB of the loudest frame and above the noise floor.
    const float threshold = std::max(0.001f, loudest * 0.0316f);

    std::vector<SampleRange> ranges;
    std::size_t begin = 0;
    while (samples.size() - begin > maxLength) {
        // Example with maxLength 480000 and begin 0: frames 151 to 299 are searched. A cut at
        // frame 200 falls at 200·1600 + 800 = 320800, the middle of that frame.
        const std::size_t firstFrame = (begin + maxLength / 2) / kFrame + 1;
        const std::size_t lastFrame =
            (begin + maxLength) / kFrame - 1;  // the cut frame must end inside the window
        std::size_t bestRunStart = 0, bestRunLength = 0, runStart = 0, runLength = 0;
        std::size_t quietest = firstFrame;
        for (std::size_t f = firstFrame; f <= lastFrame; ++f) {
            if (energy[f] < energy[quietest])
                quietest = f;
            if (energy[f] < threshold) {
                if (runLength++ == 0)
                    runStart = f;
                if (runLength > bestRunLength)
                    bestRunStart = runStart, bestRunLength = runLength;
            } else {
                runLength = 0;
            }
        }
        // The cut goes in the middle of the longest run below the threshold. When runs tie, the
        // earliest is kept, because only a strictly longer run replaces it.
        const std::size_t cutFrame = bestRunLength > 0 ? bestRunStart + bestRunLength / 2 : quietest;
        // The search starts past the window's midpoint, so each cut moves begin forward. The min
        // keeps the window within maxLength.
        const std::size_t cut = std::min(begin + maxLength, cutFrame * kFrame + kFrame / 2);
        ranges.push_back({begin, cut});
        begin = cut;
    }
    if (begin < samples.size())
        ranges.push_back({begin, samples.size()});
    return ranges;
}

}  // namespace plumo

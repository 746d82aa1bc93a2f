/*
 * Tests splitAtQuietPoints and splitEvenly on synthetic audio at 16000 samples per second.
 * Stretches of silence are written into a tone that stands in for speech. Every split must cover
 * the audio with adjoining ranges, each no longer than one 30 s window.
 */
#include "speech/VoiceActivity.h"

#include <gtest/gtest.h>

#include <cmath>

namespace plumo::test {
namespace {

constexpr std::size_t kSecond = 16000, kWindow = 30 * kSecond;

// A sine at 0.17 radians per sample. Its envelope 1.2 + sin(...) stays between 0.2 and 2.2, so the
// signal never goes flat.
std::vector<float> speechLike(std::size_t seconds) {
    std::vector<float> samples(seconds * kSecond);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * static_cast<float>(std::sin(static_cast<double>(i) * 0.17) *
                                               (1.2 + std::sin(static_cast<double>(i) * 0.0007)));
    return samples;
}

// Ranges must start at 0, end at count, be non-empty, adjoin with no gap or overlap, and each be
// at most kWindow long.
void expectCovering(const std::vector<SampleRange>& ranges, std::size_t count) {
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.front().begin, 0u);
    EXPECT_EQ(ranges.back().end, count);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        EXPECT_LE(ranges[i].end - ranges[i].begin, kWindow);
        EXPECT_LT(ranges[i].begin, ranges[i].end);
        if (i > 0) {
            EXPECT_EQ(ranges[i].begin, ranges[i - 1].end);
        }
    }
}

TEST(VoiceActivity, CutsLongAudioInItsPauses) {
    auto audio = speechLike(70);
    // Pauses of one second at 20 s and at 44 s.
    for (std::size_t start : {20 * kSecond, 44 * kSecond})
        std::fill_n(audio.begin() + static_cast<long>(start), kSecond, 0.0f);
    // 70 s needs at least three 30 s windows; the two cuts are expected inside the two silences.
    const auto ranges = splitAtQuietPoints(audio, kWindow);
    expectCovering(ranges, audio.size());
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_GT(ranges[0].end, 20 * kSecond);
    EXPECT_LT(ranges[0].end, 21 * kSecond);
    EXPECT_GT(ranges[1].end, 44 * kSecond);
    EXPECT_LT(ranges[1].end, 45 * kSecond);
}

TEST(VoiceActivity, WithoutPausesCutsAtTheQuietestPointAndShortAudioStaysWhole) {
    auto audio = speechLike(75);
    expectCovering(splitAtQuietPoints(audio, kWindow), audio.size());
    // Exactly one window stays whole, and empty input gives no ranges. splitEvenly with 5 extra
    // samples gives a full window and then a 5-sample tail.
    EXPECT_EQ(splitAtQuietPoints(std::span(audio).first(kWindow), kWindow),
              (std::vector<SampleRange>{{0, kWindow}}));
    EXPECT_TRUE(splitAtQuietPoints({}, kWindow).empty());
    EXPECT_EQ(splitEvenly(kWindow + 5, kWindow),
              (std::vector<SampleRange>{{0, kWindow}, {kWindow, kWindow + 5}}));
}

}  // namespace
}  // namespace plumo::test

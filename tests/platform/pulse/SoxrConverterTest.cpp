#include "platform/pulse/SoxrConverter.h"
#include "support/sound/PulseServer.h"
#include "support/sound/ToneAnalysis.h"

#include <gtest/gtest.h>

#include <cmath>

namespace plumo::test {
namespace {

constexpr AudioFormat kMono16k{16000, 1};

// Splits interleaved frames into tap-sized buffers and converts them one by one.
std::vector<float> convertInBuffers(AudioConverter& converter, const std::vector<float>& interleaved,
                                    AudioFormat format, std::uint32_t bufferFrames) {
    std::vector<float> out;
    std::size_t frames = interleaved.size() / format.channelCount;
    for (std::size_t start = 0; start < frames; start += bufferFrames) {
        auto n = static_cast<std::uint32_t>(std::min<std::size_t>(bufferFrames, frames - start));
        AudioPCMBuffer buffer{format, n, std::vector<std::vector<float>>(format.channelCount)};
        for (std::uint32_t c = 0; c < format.channelCount; ++c) {
            for (std::uint32_t i = 0; i < n; ++i) {
                buffer.channels[c].push_back(interleaved[(start + i) * format.channelCount + c]);
            }
        }
        auto capacity = static_cast<std::uint32_t>(n * kMono16k.sampleRate / format.sampleRate + 1024);
        std::vector<float> chunk(capacity);
        auto written = converter.convert(buffer, chunk.data(), capacity);
        EXPECT_TRUE(written) << written.error().description;
        if (!written)
            break;
        out.insert(out.end(), chunk.begin(), chunk.begin() + written.value());
    }
    return out;
}

TEST(SoxrConverter, ResamplesChannelZeroToSixteenKilohertzKeepingTheTone) {
    const AudioFormat formats[] = {{48000, 2}, {44100, 1}, {96000, 4}, {16000, 1}};
    for (auto format : formats) {
        SCOPED_TRACE(format.sampleRate);
        auto converter = SoxrConverter::make(format, kMono16k);
        ASSERT_TRUE(converter);
        EXPECT_EQ(converter->outputFormat(), kMono16k);
        // 1 kHz on channel 0; the other channels carry 3 kHz, which must not leak in.
        auto rate = static_cast<std::uint32_t>(format.sampleRate);
        auto tone = sineWave(1000, 2.0, rate, format.channelCount);
        auto other = sineWave(3000, 2.0, rate, 1);
        for (std::size_t i = 0; i < other.size(); ++i) {
            for (std::uint32_t c = 1; c < format.channelCount; ++c)
                tone[i * format.channelCount + c] = other[i];
        }
        auto out = convertInBuffers(*converter, tone, format, 4096);

        // Two seconds give 32000 samples, less what the filter still holds back.
        EXPECT_LE(out.size(), 32000u);
        EXPECT_GE(out.size(), 32000u - 4096u);
        std::vector<float> steady(out.begin() + 2000, out.end());
        EXPECT_GT(tonePower(steady, 1000, 16000), 0.9);
        EXPECT_LT(tonePower(steady, 3000, 16000), 0.01);
    }
}

TEST(SoxrConverter, StateRunsOnAcrossBuffers) {
    // Converting in small buffers gives the same signal as in one piece: no
    // restart of the filter at buffer edges.
    AudioFormat format{48000, 1};
    auto tone = sineWave(1000, 1.0, 48000, 1);
    auto whole = SoxrConverter::make(format, kMono16k);
    auto pieces = SoxrConverter::make(format, kMono16k);
    auto a = convertInBuffers(*whole, tone, format, 48000);
    auto b = convertInBuffers(*pieces, tone, format, 333);
    std::size_t n = std::min(a.size(), b.size());
    ASSERT_GT(n, 10000u);
    for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(a[i], b[i], 1e-5) << "sample " << i;
}

TEST(SoxrConverter, UnusableFormatsMakeNoConverter) {
    const std::pair<AudioFormat, AudioFormat> pairs[] = {
        {{0, 1}, kMono16k},   {{48000, 0}, kMono16k},   {{-1, 1}, kMono16k},
        {{NAN, 1}, kMono16k}, {{48000, 1}, {16000, 2}},
    };
    SoxrConverterFactory factory;
    for (auto [in, out] : pairs) EXPECT_EQ(factory.makeConverter(in, out), nullptr) << in.sampleRate;
}

TEST(SoxrConverter, EmptyOrShortBuffers) {
    auto converter = SoxrConverter::make({48000, 1}, kMono16k);
    float out[16];
    AudioPCMBuffer empty{{48000, 1}, 0, {{}}};
    auto written = converter->convert(empty, out, 16);
    ASSERT_TRUE(written);
    EXPECT_EQ(written.value(), 0u);
    // A buffer whose channel holds fewer samples than it claims is refused, not read past.
    AudioPCMBuffer lying{{48000, 1}, 4096, {std::vector<float>(10)}};
    EXPECT_FALSE(converter->convert(lying, out, 16));
}

}  // namespace
}  // namespace plumo::test

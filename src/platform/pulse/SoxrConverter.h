#pragma once

#include "platform/AudioEngine.h"

#include <memory>

struct soxr;

namespace plumo {

// A streaming resampler (libsoxr, very high quality) from channel 0 of the input
// to mono at the output rate. The filter state runs on from one buffer to the
// next for the converter's whole life; convert() allocates nothing in steady
// state. One thread at a time.
class SoxrConverter final : public AudioConverter {
  public:
    // None when a rate or the channel count is unusable.
    static std::unique_ptr<SoxrConverter> make(AudioFormat input, AudioFormat output);
    ~SoxrConverter() override;
    SoxrConverter(const SoxrConverter&) = delete;
    SoxrConverter& operator=(const SoxrConverter&) = delete;

    AudioFormat outputFormat() const override { return output_; }
    Result<std::uint32_t> convert(const AudioPCMBuffer& input, float* output,
                                  std::uint32_t capacity) override;

  private:
    SoxrConverter(soxr* resampler, AudioFormat output);

    soxr* resampler_;
    AudioFormat output_;
};

class SoxrConverterFactory final : public AudioConverterFactory {
  public:
    std::shared_ptr<AudioConverter> makeConverter(AudioFormat input, AudioFormat output) override;
};

}  // namespace plumo

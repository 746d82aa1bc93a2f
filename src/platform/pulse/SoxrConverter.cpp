/*
 * Wraps a libsoxr resampler that turns channel 0 of each input buffer into mono float samples at
 * the output rate. make validates both formats and builds a one-channel, very-high-quality
 * resampler, returning null on any failure. convert pushes one buffer through it. The factory
 * hands make's result out behind the generic converter interface.
 */
#include "platform/pulse/SoxrConverter.h"

#include <soxr.h>

#include <cmath>

namespace plumo {
namespace {

bool usable(AudioFormat format) {
    // Rejects NaN, infinite, zero or negative rates and zero channels before they reach
    // soxr_create.
    return std::isfinite(format.sampleRate) && format.sampleRate > 0 && format.channelCount > 0;
}

}  // namespace

std::unique_ptr<SoxrConverter> SoxrConverter::make(AudioFormat input, AudioFormat output) {
    // The resampler is built for one channel, so only a mono output format fits.
    if (!usable(input) || !usable(output) || output.channelCount != 1)
        return nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    soxr_error_t error = nullptr;
    soxr_t resampler = soxr_create(input.sampleRate, output.sampleRate, 1, &error, &io, &quality, nullptr);
    if (error || !resampler) {
        // Frees whatever soxr_create returned before reporting failure.
        soxr_delete(resampler);
        return nullptr;
    }
    return std::unique_ptr<SoxrConverter>(new SoxrConverter(resampler, output));
}

SoxrConverter::SoxrConverter(soxr* resampler, AudioFormat output) : resampler_(resampler), output_(output) {}

SoxrConverter::~SoxrConverter() {
    soxr_delete(resampler_);
}

Result<std::uint32_t> SoxrConverter::convert(const AudioPCMBuffer& input, float* output,
                                             std::uint32_t capacity) {
    // An empty buffer writes nothing and leaves the resampler untouched.
    if (input.frameLength == 0)
        return std::uint32_t{0};
    // Only channel 0 is read, and it must hold at least frameLength samples.
    if (input.channels.empty() || input.channels[0].size() < input.frameLength) {
        return Error::make("The buffer holds fewer samples than its frame length.");
    }
    const float* in = input.channels[0].data();
    std::size_t inLeft = input.frameLength;
    std::size_t written = 0;
    // The resampler may take the input in more than one bite; the output space
    // the caller gives is enough for all of it at the formula's capacity.
    while (inLeft > 0 && written < capacity) {
        std::size_t used = 0;
        std::size_t produced = 0;
        if (soxr_error_t error = soxr_process(resampler_, in, inLeft, &used, output + written,
                                              capacity - written, &produced)) {
            return Error::make(error);
        }
        in += used;
        // The input pointer and count advance by what soxr took. A 1024-frame buffer taken as 600
        // then 424 finishes in two rounds.
        inLeft -= used;
        written += produced;
        // Neither input taken nor output made means no further call will progress, so stop instead
        // of spinning.
        if (used == 0 && produced == 0)
            break;
    }
    // The caller gets only the frames actually written, which may be fewer than capacity.
    return static_cast<std::uint32_t>(written);
}

std::shared_ptr<AudioConverter> SoxrConverterFactory::makeConverter(AudioFormat input, AudioFormat output) {
    return SoxrConverter::make(input, output);
}

}  // namespace plumo

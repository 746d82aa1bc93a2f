#include "core/AudioCapture.h"

#include "platform/Log.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace plumo {
namespace {

// A rate as the log writes it: the shortest exact decimal, with at least one
// digit after the point (48000.0, 44100.5).
std::string formatRate(double rate) {
    char text[64];
    auto end = std::to_chars(text, text + sizeof text, rate).ptr;
    std::string result(text, end);
    if (result.find_first_of(".en") == std::string::npos)
        result += ".0";
    return result;
}

}  // namespace

Error requestCreationFailedError() {
    return Error::make("Failed to create audio session.");
}

AudioCapture::AudioCapture(AudioEngineFactory& engines, AudioConverterFactory& converters,
                           ChosenDevice chosenDevice)
    : engines_(engines),
      converters_(converters),
      chosenDevice_(std::move(chosenDevice)),
      queue_(std::make_unique<SerialQueue>("com.plumo.audioQueue")),
      samples_(std::make_shared<Samples>(*queue_)),
      capture_(std::make_shared<CaptureState>()),
      engine_(engines_.makeEngine()) {}

void AudioCapture::preconfigure() {
    if (hasConverter())
        return;
    Result<void> result = routeToChosenDevice();
    if (result)
        result = installTap();
    if (!result) {
        systemLog("[Plumo] Audio engine preconfigure failed: " + result.error().description);
        return;
    }
    engine_->prepare();
}

Result<void> AudioCapture::start() {
    if (auto routed = routeToChosenDevice(); !routed)
        return routed;

    // A format that cannot be read at all (no microphone, no answer from the
    // server) is reported as it is, not taken for a change of format.
    Result<AudioFormat> read = engine_->inputFormat();
    if (!read)
        return read.error();
    AudioFormat format = read.value();
    if (installedSampleRate_ && (format.sampleRate != *installedSampleRate_ || !installedChannelCount_ ||
                                 format.channelCount != *installedChannelCount_)) {
        systemLog("[Plumo] Input format changed from " + formatRate(*installedSampleRate_) + " Hz / " +
                  std::to_string(installedChannelCount_.value_or(0)) + " ch to " +
                  formatRate(format.sampleRate) + " Hz / " + std::to_string(format.channelCount) +
                  " ch. Recreating engine before start.");
        recreate();
        if (auto routed = routeToChosenDevice(); !routed)
            return routed;
    }

    if (!hasConverter()) {
        if (auto installed = installTap(); !installed)
            return installed;
    }
    engine_->prepare();
    Result<void> started = engine_->start();
    if (started || !started.error().isSoundServerError(kFormatNotSupportedError))
        return started;

    // The device changed under a prepared engine: a fresh engine gets the new format. Once only.
    systemLog("[Plumo] The sound server refused the input format. Recreating engine and retrying once.");
    recreate();
    if (auto routed = routeToChosenDevice(); !routed)
        return routed;
    if (auto installed = installTap(); !installed)
        return installed;
    engine_->prepare();
    return engine_->start();
}

Result<void> AudioCapture::startIfStopped() {
    if (engineStarted_)
        return {};
    Result<void> started = start();
    if (started)
        engineStarted_ = true;
    return started;
}

void AudioCapture::recreate() {
    if (engine_->isRunning())
        engine_->stop();
    engine_->removeTap();
    capture_->converter.store(nullptr);
    installedSampleRate_.reset();
    installedChannelCount_.reset();
    engineStarted_ = false;
    engine_ = engines_.makeEngine();
}

Result<void> AudioCapture::routeToChosenDevice() {
    std::optional<std::string> uid = chosenDevice_ ? chosenDevice_() : std::nullopt;
    if (!uid || !engine_->canChooseDevice())
        return {};
    // Routed by its unique identifier: the device number of a listed entry may be
    // out of date (the sound server numbers its devices anew when it restarts).
    return engine_->setCurrentDevice(*uid);
}

Result<void> AudioCapture::installTap() {
    engine_->removeTap();
    // No tap, no converter: a failure below must not leave a converter that
    // would make the next start believe a tap is in place.
    capture_->converter.store(nullptr);

    Result<AudioFormat> read = engine_->inputFormat();
    if (!read)
        return read.error();
    AudioFormat input = read.value();
    if (!(input.sampleRate > 0) || input.channelCount == 0)
        return requestCreationFailedError();
    std::shared_ptr<AudioConverter> converter = converters_.makeConverter(input, targetFormat);
    if (!converter)
        return requestCreationFailedError();

    capture_->converter.store(std::move(converter));
    installedSampleRate_ = input.sampleRate;
    installedChannelCount_ = input.channelCount;

    // The block holds only what the capture thread may touch, never this object.
    engine_->installTap(
        tapBufferSize, input,
        [capture = capture_, &queue = *queue_, samples = samples_](const AudioPCMBuffer& buffer) {
            if (!capture->shouldCapture.load(std::memory_order_acquire))
                return;
            processAudioBuffer(*capture, queue, samples, buffer);
        });
    return {};
}

void AudioCapture::begin() {
    // Queued behind any take of the previous recording, and ahead of the new one's appends.
    queue_->async([samples = samples_](const SerialQueue::Context& context) {
        samples->on(context).clear();  // keeps the capacity
    });
    capture_->shouldCapture = true;
}

void AudioCapture::end() {
    capture_->shouldCapture = false;
    if (engineStarted_) {
        engine_->stop();
        engineStarted_ = false;
    }
}

void AudioCapture::take(HandOver handOver) {
    // The block holds the sample buffer, not this object.
    queue_->async([samples = samples_, handOver = std::move(handOver)](const SerialQueue::Context& context) {
        std::vector<float>& buffer = samples->on(context);
        // The samples leave with the old storage; an empty buffer of the same
        // capacity takes its place so that the next recording rarely reallocates.
        std::vector<float> taken;
        taken.reserve(buffer.capacity());
        taken.swap(buffer);
        handOver(std::move(taken));
    });
}

void AudioCapture::discard() {
    queue_->async([samples = samples_](const SerialQueue::Context& context) {
        samples->on(context).clear();  // keeps the capacity
    });
}

void AudioCapture::processAudioBuffer(CaptureState& capture, SerialQueue& queue,
                                      const std::shared_ptr<Samples>& samples, const AudioPCMBuffer& buffer) {
    // Our own reference: a rebuild on the main thread cannot free it mid-buffer.
    std::shared_ptr<AudioConverter> converter = capture.converter.load();
    if (!converter)
        return;

    double ratio = converter->outputFormat().sampleRate / buffer.format.sampleRate;
    double capacity = std::trunc(static_cast<double>(buffer.frameLength) * ratio + 1024);
    if (!(capacity >= 1) || capacity > std::numeric_limits<std::uint32_t>::max())
        return;

    std::vector<float> chunk(static_cast<std::size_t>(capacity));
    Result<std::uint32_t> converted =
        converter->convert(buffer, chunk.data(), static_cast<std::uint32_t>(capacity));
    if (!converted) {
        systemLog("[Plumo] Audio conversion error: " + converted.error().description);
        return;
    }
    if (converted.value() == 0)
        return;
    chunk.resize(converted.value());

    queue.async([samples, chunk = std::move(chunk)](const SerialQueue::Context& context) {
        auto& recording = samples->on(context);
        recording.insert(recording.end(), chunk.begin(), chunk.end());
    });
}

}  // namespace plumo

// Audio capture: the engine with its tap, the converter to 16 kHz mono, and the
// hand-off of converted samples to the audio queue.

#include "core/SettingsManager.h"
#include "core/TranscriptionManager.h"
#include "platform/Log.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace plumo {
namespace {

constexpr AudioFormat kTargetFormat{16000, 1};
constexpr std::uint32_t kTapBufferSize = 4096;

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

void TranscriptionManager::preconfigureAudioEngine() {
    if (!isAuthorized() || hasAudioConverter())
        return;
    Result<void> result = applySelectedInputDevice();
    if (result)
        result = installInputTap();
    if (!result) {
        systemLog("[Plumo] Audio engine preconfigure failed: " + result.error().description);
        return;
    }
    audioEngine_->prepare();
}

Result<void> TranscriptionManager::startAudioEngine() {
    if (auto applied = applySelectedInputDevice(); !applied)
        return applied;

    // A format that cannot be read at all (no microphone, no answer from the
    // server) is reported as it is, not taken for a change of format.
    Result<AudioFormat> read = audioEngine_->inputFormat();
    if (!read)
        return read.error();
    AudioFormat format = read.value();
    if (installedInputSampleRate_ &&
        (format.sampleRate != *installedInputSampleRate_ || !installedInputChannelCount_ ||
         format.channelCount != *installedInputChannelCount_)) {
        systemLog("[Plumo] Input format changed from " + formatRate(*installedInputSampleRate_) + " Hz / " +
                  std::to_string(installedInputChannelCount_.value_or(0)) + " ch to " +
                  formatRate(format.sampleRate) + " Hz / " + std::to_string(format.channelCount) +
                  " ch. Recreating engine before start.");
        recreateAudioEngine();
        if (auto applied = applySelectedInputDevice(); !applied)
            return applied;
    }

    if (!hasAudioConverter()) {
        if (auto installed = installInputTap(); !installed)
            return installed;
    }
    audioEngine_->prepare();
    Result<void> started = audioEngine_->start();
    if (started || !started.error().isSoundServerError(kFormatNotSupportedError))
        return started;

    // The device changed under a prepared engine: a fresh engine gets the new format. Once only.
    systemLog("[Plumo] The sound server refused the input format. Recreating engine and retrying once.");
    recreateAudioEngine();
    if (auto applied = applySelectedInputDevice(); !applied)
        return applied;
    if (auto installed = installInputTap(); !installed)
        return installed;
    audioEngine_->prepare();
    return audioEngine_->start();
}

void TranscriptionManager::recreateAudioEngine() {
    if (audioEngine_->isRunning())
        audioEngine_->stop();
    audioEngine_->removeTap();
    capture_->converter.store(nullptr);
    installedInputSampleRate_.reset();
    installedInputChannelCount_.reset();
    audioEngineStarted_ = false;
    audioEngine_ = deps_.audioEngines.makeEngine();
}

Result<void> TranscriptionManager::applySelectedInputDevice() {
    const std::string uid = settings_.selectedInputDeviceUID();
    if (uid.empty())
        return {};

    auto findIn = [&](const std::vector<AudioInputDevice>& devices) -> std::optional<std::uint32_t> {
        for (const auto& device : devices) {
            if (device.id == uid)
                return device.deviceID;
        }
        return std::nullopt;
    };
    std::optional<std::uint32_t> device = findIn(availableInputDevices());
    if (!device)
        device = findIn(enumerateInputDevices());
    // A device that no list holds is no error: capture stays on the default input.
    if (!device || !audioEngine_->canChooseDevice())
        return {};

    // Routed by its unique identifier: the device number of a listed entry may be
    // out of date (the sound server numbers its devices anew when it restarts).
    return audioEngine_->setCurrentDevice(uid);
}

Result<void> TranscriptionManager::installInputTap() {
    audioEngine_->removeTap();
    // No tap, no converter: a failure below must not leave a converter that
    // would make the next start believe a tap is in place.
    capture_->converter.store(nullptr);

    Result<AudioFormat> read = audioEngine_->inputFormat();
    if (!read)
        return read.error();
    AudioFormat input = read.value();
    if (!(input.sampleRate > 0) || input.channelCount == 0)
        return requestCreationFailedError();
    std::shared_ptr<AudioConverter> converter = deps_.audioConverters.makeConverter(input, kTargetFormat);
    if (!converter)
        return requestCreationFailedError();

    capture_->converter.store(std::move(converter));
    installedInputSampleRate_ = input.sampleRate;
    installedInputChannelCount_ = input.channelCount;

    // The block holds only what the capture thread may touch, never the manager.
    audioEngine_->installTap(
        kTapBufferSize, input,
        [capture = capture_, &queue = *audioQueue_, samples = audioSamples_](const AudioPCMBuffer& buffer) {
            if (!capture->shouldCapture.load(std::memory_order_acquire))
                return;
            processAudioBuffer(*capture, queue, samples, buffer);
        });
    return {};
}

void TranscriptionManager::processAudioBuffer(
    CaptureState& capture, SerialQueue& queue,
    const std::shared_ptr<QueueConfined<std::vector<float>>>& samples, const AudioPCMBuffer& buffer) {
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
        systemLog("[Plumo] AVAudioConverter error: " + converted.error().description);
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

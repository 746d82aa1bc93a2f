#pragma once

#include "platform/AtomicShared.h"
#include "platform/AudioEngine.h"
#include "platform/Error.h"
#include "platform/SerialQueue.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plumo {

// The dictation core's own error: the input tap could not be set up.
Error requestCreationFailedError();  // "Failed to create audio session."

// The microphone side of dictation: the capture engine with its tap, the
// converter to 16 kHz mono, the capture flag and the current recording's
// samples. The transcription manager owns one and says when a recording begins
// and ends; this class knows how to get the engine running and the samples in.
//
// Threads: every member function belongs to the main thread. The tap runs on the
// engine's capture thread and touches only the CaptureState (the flag and the
// converter), never this object, so it never waits for the main thread. It queues
// the converted samples on the audio queue, the only thread that touches the
// sample buffer; take() hands them over from there.
class AudioCapture {
  public:
    // The unique identifier of the device to record from; none for the default input.
    // Asked each time the engine is routed, so a rebuilt engine follows the current choice.
    using ChosenDevice = std::function<std::optional<std::string>()>;
    // Receives a recording's samples on the audio queue.
    using HandOver = std::function<void(std::vector<float> samples)>;

    static constexpr AudioFormat targetFormat{16000, 1};
    static constexpr std::uint32_t tapBufferSize = 4096;

    AudioCapture(AudioEngineFactory& engines, AudioConverterFactory& converters, ChosenDevice chosenDevice);
    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;

    // Routes, installs the tap and prepares the engine without starting it, so that
    // the first recording starts quickly; nothing when a tap is in place already.
    // A failure is logged and leaves no tap.
    void preconfigure();
    // Starts the engine. An input format that changed since the tap was installed
    // rebuilds the engine first; a format the sound server refuses rebuilds it and
    // tries once more.
    Result<void> start();
    // Starts the engine unless a recording left it started, and marks it started.
    Result<void> startIfStopped();
    // Stops the engine, removes its tap and forgets the format; a fresh engine takes
    // its place. The capture flag and the samples are left as they are.
    void recreate();
    // Records from the chosen device from now on; nothing when there is none or the
    // engine cannot choose.
    Result<void> routeToChosenDevice();
    // Installs the tap and the converter for the engine's current input format.
    Result<void> installTap();

    // A recording begins: the samples so far are dropped and buffers are kept from now on.
    void begin();
    // A recording ends: buffers are dropped from now on, and the engine a recording
    // started is stopped (its tap and converter stay for the next start).
    void end();
    // Hands the samples to `handOver` on the audio queue, after every buffer queued
    // before; the buffer left behind is empty and keeps its capacity.
    void take(HandOver handOver);
    // Drops the samples on the audio queue, after every buffer queued before.
    void discard();

    bool isCapturing() const { return capture_->shouldCapture.load(); }
    bool hasConverter() const { return capture_->converter.load() != nullptr; }
    bool engineStarted() const { return engineStarted_; }
    std::optional<double> installedSampleRate() const { return installedSampleRate_; }
    std::optional<std::uint32_t> installedChannelCount() const { return installedChannelCount_; }
    AudioEngine& engine() { return *engine_; }
    SerialQueue& queue() { return *queue_; }

  private:
    // What the capture thread may touch.
    struct CaptureState {
        std::atomic<bool> shouldCapture{false};
        AtomicShared<AudioConverter> converter;
    };
    using Samples = QueueConfined<std::vector<float>>;
    // Converts one tap buffer and queues the samples on the audio queue (capture thread).
    static void processAudioBuffer(CaptureState& capture, SerialQueue& queue,
                                   const std::shared_ptr<Samples>& samples, const AudioPCMBuffer& buffer);

    AudioEngineFactory& engines_;
    AudioConverterFactory& converters_;
    ChosenDevice chosenDevice_;
    // Declared before the engine so that the engine (and its capture thread) is
    // gone before the queue that its tap feeds.
    std::unique_ptr<SerialQueue> queue_;  // "com.plumo.audioQueue"
    // 16 kHz mono samples of the current recording; only blocks of queue_ touch them.
    std::shared_ptr<Samples> samples_;
    std::shared_ptr<CaptureState> capture_;
    std::unique_ptr<AudioEngine> engine_;
    std::optional<double> installedSampleRate_;
    std::optional<std::uint32_t> installedChannelCount_;
    bool engineStarted_ = false;
};

}  // namespace plumo

#pragma once

#include "platform/AudioHardware.h"
#include "platform/Error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace plumo {

// The audio unit's "format not supported" start error.
inline constexpr std::int64_t kAudioFormatNotSupportedStatus = -10868;

struct AudioFormat {
    double sampleRate = 0;
    std::uint32_t channelCount = 0;
    bool operator==(const AudioFormat&) const = default;
};

// One buffer of captured audio: de-interleaved 32-bit float, one array per channel.
struct AudioPCMBuffer {
    AudioFormat format;
    std::uint32_t frameLength = 0;
    std::vector<std::vector<float>> channels;
};

// A capture engine over one input device (PulseAudio record stream). All calls
// are made on the main thread; the tap block runs on the capture thread.
class AudioEngine {
  public:
    using TapBlock = std::function<void(const AudioPCMBuffer&)>;
    virtual ~AudioEngine() = default;

    // The input format of bus 0: the current device's own rate and channel count.
    virtual AudioFormat inputFormat() = 0;
    // Installs the tap on bus 0, replacing any earlier one; buffers of `bufferSize` frames.
    virtual void installTap(std::uint32_t bufferSize, AudioFormat format, TapBlock block) = 0;
    // Harmless when no tap is installed.
    virtual void removeTap() = 0;
    virtual void prepare() = 0;
    // Errors carry a status in the "OSStatus" domain; kAudioFormatNotSupportedStatus
    // when the server refuses the format.
    virtual Result<void> start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    // Whether there is an input unit whose device can be set.
    virtual bool hasInputUnit() const = 0;
    // Routes the input to the device; 0 on success.
    virtual AudioStatus setCurrentDevice(AudioDeviceID device) = 0;
};

class AudioEngineFactory {
  public:
    virtual ~AudioEngineFactory() = default;
    virtual std::unique_ptr<AudioEngine> makeEngine() = 0;
};

// A streaming sample-rate converter to mono; keeps its state from one buffer to
// the next. Used by one thread at a time.
class AudioConverter {
  public:
    virtual ~AudioConverter() = default;
    virtual AudioFormat outputFormat() const = 0;
    // Converts channel 0 of `input`, writing at most `capacity` frames to `output`.
    // Returns the number of frames written, or an error.
    virtual Result<std::uint32_t> convert(const AudioPCMBuffer& input, float* output,
                                          std::uint32_t capacity) = 0;
};

class AudioConverterFactory {
  public:
    virtual ~AudioConverterFactory() = default;
    // None when the pair of formats cannot be converted.
    virtual std::shared_ptr<AudioConverter> makeConverter(AudioFormat input, AudioFormat output) = 0;
};

}  // namespace plumo

#pragma once

#include "platform/AudioHardware.h"
#include "platform/Error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plumo {

// The code of a sound-server error (kSoundServerErrorDomain) that says the
// server refuses to record in the format asked for: the server's "not supported".
inline constexpr std::int64_t kFormatNotSupportedError = -19;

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
// are made on the main thread, and none waits on the sound server longer than
// a second or so; the tap block runs on the capture thread. Failures are errors
// of kSoundServerErrorDomain with a description for the user.
class AudioEngine {
  public:
    using TapBlock = std::function<void(const AudioPCMBuffer&)>;
    virtual ~AudioEngine() = default;

    // The format the engine records in: the current device's own rate and channel
    // count. An error when no microphone can be read (none at all, the server gone
    // or not answering).
    virtual Result<AudioFormat> inputFormat() = 0;
    // Installs the tap, replacing any earlier one; buffers of `bufferSize` frames.
    virtual void installTap(std::uint32_t bufferSize, AudioFormat format, TapBlock block) = 0;
    // Harmless when no tap is installed.
    virtual void removeTap() = 0;
    virtual void prepare() = 0;
    // kFormatNotSupportedError when the server refuses the format.
    virtual Result<void> start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    // Whether the engine can be told which device to record from.
    virtual bool canChooseDevice() const = 0;
    // Records from the device with this unique identifier from now on (looked up
    // again at every start: its device number may change, its identifier does not).
    virtual Result<void> setCurrentDevice(const std::string& deviceUID) = 0;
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

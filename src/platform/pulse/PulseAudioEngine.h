#pragma once

#include "platform/AudioEngine.h"

#include <memory>
#include <optional>
#include <string>

struct pa_stream;

namespace plumo {

class PulseConnection;

// A capture engine over one PulseAudio record stream: 32-bit float at the
// source's own rate and channel count. The engine has its own connection, whose
// loop thread is the capture thread: the tap runs there, with buffers of exactly
// the tap's size, de-interleaved.
//
// prepare() opens the stream paused, start() lets it run, stop() pauses it again
// and drops what it held. A format the server refuses fails the start with
// kFormatNotSupportedError; other failures carry the negative server error.
// Every call is made on one thread (the main thread), never from the tap.
//
// The source is known by its name, never by its index, which the server deals
// out anew at every restart: each start looks it up again. Monitors of outputs
// are never recorded: not when chosen, not as the server's default, and a stream
// is never moved to one (a vanished source ends the stream instead).
class PulseAudioEngine final : public AudioEngine {
  public:
    explicit PulseAudioEngine(std::string threadName = "plumo-capture");
    ~PulseAudioEngine() override;
    PulseAudioEngine(const PulseAudioEngine&) = delete;
    PulseAudioEngine& operator=(const PulseAudioEngine&) = delete;

    // The chosen source's own format, or the default source's.
    Result<AudioFormat> inputFormat() override;
    void installTap(std::uint32_t bufferSize, AudioFormat format, TapBlock block) override;
    // No tap call runs or begins once this returns.
    void removeTap() override;
    void prepare() override;
    Result<void> start() override;
    void stop() override;
    bool isRunning() const override;
    bool canChooseDevice() const override { return true; }
    // Records from the source of this name from now on; an error when it does not exist.
    Result<void> setCurrentDevice(const std::string& deviceUID) override;

  private:
    struct Capture;
    struct Source;

    // The source to record from now: the chosen one, else the server's default,
    // and never a monitor.
    Result<Source> currentSource();
    // The format the stream records in: the tap's, else the source's own.
    Result<AudioFormat> streamFormat(const Source& source);
    int openStreamLocked(const std::string& sourceName, AudioFormat format);
    void closeStreamLocked();
    int resumeLocked();

    std::unique_ptr<PulseConnection> connection_;
    std::unique_ptr<Capture> capture_;
};

class PulseAudioEngineFactory final : public AudioEngineFactory {
  public:
    std::unique_ptr<AudioEngine> makeEngine() override { return std::make_unique<PulseAudioEngine>(); }
};

}  // namespace plumo

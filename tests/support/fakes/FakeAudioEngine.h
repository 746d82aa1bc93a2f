#pragma once

#include "platform/AudioEngine.h"

#include <deque>
#include <optional>
#include <string>

namespace plumo {

// A capture engine for unit tests: the test sets the input format, scripts start
// errors and pushes buffers through the tap itself (on any thread it likes).
// Every call is logged in `events` ("prepare", "start", "stop", "installTap",
// "removeTap", "device:<unique identifier>").
class FakeAudioEngine final : public AudioEngine {
  public:
    struct Shared {
        AudioFormat format{48000, 1};
        std::deque<Error> startErrors;
        std::optional<Error> formatError;  // inputFormat() fails with it when set
        std::optional<Error> deviceError;  // setCurrentDevice() fails with it when set
        bool canChooseDevice = true;
        std::vector<std::string> events;
    };
    explicit FakeAudioEngine(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    Result<AudioFormat> inputFormat() override {
        if (shared_->formatError)
            return *shared_->formatError;
        return shared_->format;
    }
    void installTap(std::uint32_t bufferSize, AudioFormat format, TapBlock block) override {
        shared_->events.push_back("installTap");
        tapBufferSize = bufferSize;
        tapFormat = format;
        tap = std::move(block);
    }
    void removeTap() override {
        shared_->events.push_back("removeTap");
        tap = nullptr;
    }
    void prepare() override { shared_->events.push_back("prepare"); }
    Result<void> start() override {
        shared_->events.push_back("start");
        if (!shared_->startErrors.empty()) {
            Error e = shared_->startErrors.front();
            shared_->startErrors.pop_front();
            return e;
        }
        running_ = true;
        return {};
    }
    void stop() override {
        shared_->events.push_back("stop");
        running_ = false;
    }
    bool isRunning() const override { return running_; }
    bool canChooseDevice() const override { return shared_->canChooseDevice; }
    Result<void> setCurrentDevice(const std::string& deviceUID) override {
        shared_->events.push_back("device:" + deviceUID);
        if (shared_->deviceError)
            return *shared_->deviceError;
        return {};
    }

    TapBlock tap;
    std::uint32_t tapBufferSize = 0;
    AudioFormat tapFormat;

  private:
    std::shared_ptr<Shared> shared_;
    bool running_ = false;
};

class FakeAudioEngineFactory final : public AudioEngineFactory {
  public:
    std::shared_ptr<FakeAudioEngine::Shared> shared = std::make_shared<FakeAudioEngine::Shared>();
    std::vector<FakeAudioEngine*> engines;  // every engine made, newest last (owned by the caller)

    std::unique_ptr<AudioEngine> makeEngine() override {
        shared->events.push_back("newEngine");
        auto engine = std::make_unique<FakeAudioEngine>(shared);
        engines.push_back(engine.get());
        return engine;
    }
    FakeAudioEngine& current() { return *engines.back(); }
};

}  // namespace plumo

#pragma once

#include "platform/AudioEngine.h"

#include <deque>
#include <string>

namespace plumo {

// A capture engine for unit tests: the test sets the input format, scripts start
// errors and pushes buffers through the tap itself (on any thread it likes).
// Every call is logged in `events` ("prepare", "start", "stop", "installTap",
// "removeTap", "device:<id>").
class FakeAudioEngine final : public AudioEngine {
  public:
    struct Shared {
        AudioFormat format{48000, 1};
        std::deque<Error> startErrors;
        AudioStatus deviceStatus = 0;
        bool hasUnit = true;
        std::vector<std::string> events;
    };
    explicit FakeAudioEngine(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    AudioFormat inputFormat() override { return shared_->format; }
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
    bool hasInputUnit() const override { return shared_->hasUnit; }
    AudioStatus setCurrentDevice(AudioDeviceID device) override {
        shared_->events.push_back("device:" + std::to_string(device));
        return shared_->deviceStatus;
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

#pragma once

// Watches the capture path from outside: stands between the dictation core and
// the capture engines and converters it is given (real or fake) and counts the
// samples the converters put out. The core converts only while a recording
// captures and keeps every sample it converts, so the count grows exactly as a
// recording's sample buffer does.

#include "platform/AudioEngine.h"

#include <atomic>
#include <cstddef>
#include <memory>

namespace plumo::test {

class CaptureProbe {
  public:
    CaptureProbe(AudioEngineFactory& engines, AudioConverterFactory& converters)
        : engines_(engines, counts_), converters_(converters, counts_) {}
    CaptureProbe(const CaptureProbe&) = delete;
    CaptureProbe& operator=(const CaptureProbe&) = delete;

    // What to hand the core in place of the watched factories.
    AudioEngineFactory& engines() { return engines_; }
    AudioConverterFactory& converters() { return converters_; }

    // Samples converted so far, counted once the tap buffer they came from has been
    // handed on: by then the core has queued them for its sample buffer, so a
    // recording stopped after this count was read keeps them.
    std::size_t samples() const { return counts_->settled.load(); }
    // Tap buffers handed on so far, kept or not.
    std::size_t buffers() const { return counts_->buffers.load(); }
    // Engines made through engines() so far.
    int enginesMade() const { return counts_->engines.load(); }

  private:
    struct Counts {
        std::atomic<std::size_t> converted{0};
        std::atomic<std::size_t> settled{0};
        std::atomic<std::size_t> buffers{0};
        std::atomic<int> engines{0};
    };

    class Engine final : public AudioEngine {
      public:
        Engine(std::unique_ptr<AudioEngine> engine, std::shared_ptr<Counts> counts)
            : engine_(std::move(engine)), counts_(std::move(counts)) {}
        Result<AudioFormat> inputFormat() override { return engine_->inputFormat(); }
        void installTap(std::uint32_t bufferSize, AudioFormat format, TapBlock block) override {
            engine_->installTap(bufferSize, format,
                                [block = std::move(block), counts = counts_](const AudioPCMBuffer& buffer) {
                                    block(buffer);
                                    // Never lowered by a slower tap of another engine.
                                    std::size_t converted = counts->converted.load();
                                    std::size_t settled = counts->settled.load();
                                    while (settled < converted &&
                                           !counts->settled.compare_exchange_weak(settled, converted)) {
                                    }
                                    ++counts->buffers;
                                });
        }
        void removeTap() override { engine_->removeTap(); }
        void prepare() override { engine_->prepare(); }
        Result<void> start() override { return engine_->start(); }
        void stop() override { engine_->stop(); }
        bool isRunning() const override { return engine_->isRunning(); }
        bool canChooseDevice() const override { return engine_->canChooseDevice(); }
        Result<void> setCurrentDevice(const std::string& uid) override {
            return engine_->setCurrentDevice(uid);
        }

      private:
        std::unique_ptr<AudioEngine> engine_;
        std::shared_ptr<Counts> counts_;
    };

    class Converter final : public AudioConverter {
      public:
        Converter(std::shared_ptr<AudioConverter> converter, std::shared_ptr<Counts> counts)
            : converter_(std::move(converter)), counts_(std::move(counts)) {}
        AudioFormat outputFormat() const override { return converter_->outputFormat(); }
        Result<std::uint32_t> convert(const AudioPCMBuffer& input, float* output,
                                      std::uint32_t capacity) override {
            Result<std::uint32_t> converted = converter_->convert(input, output, capacity);
            if (converted)
                counts_->converted += converted.value();
            return converted;
        }

      private:
        std::shared_ptr<AudioConverter> converter_;
        std::shared_ptr<Counts> counts_;
    };

    class EngineFactory final : public AudioEngineFactory {
      public:
        EngineFactory(AudioEngineFactory& engines, std::shared_ptr<Counts> counts)
            : engines_(engines), counts_(std::move(counts)) {}
        std::unique_ptr<AudioEngine> makeEngine() override {
            ++counts_->engines;
            return std::make_unique<Engine>(engines_.makeEngine(), counts_);
        }

      private:
        AudioEngineFactory& engines_;
        std::shared_ptr<Counts> counts_;
    };

    class ConverterFactory final : public AudioConverterFactory {
      public:
        ConverterFactory(AudioConverterFactory& converters, std::shared_ptr<Counts> counts)
            : converters_(converters), counts_(std::move(counts)) {}
        std::shared_ptr<AudioConverter> makeConverter(AudioFormat input, AudioFormat output) override {
            std::shared_ptr<AudioConverter> converter = converters_.makeConverter(input, output);
            if (!converter)
                return nullptr;
            return std::make_shared<Converter>(std::move(converter), counts_);
        }

      private:
        AudioConverterFactory& converters_;
        std::shared_ptr<Counts> counts_;
    };

    std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
    EngineFactory engines_;
    ConverterFactory converters_;
};

}  // namespace plumo::test

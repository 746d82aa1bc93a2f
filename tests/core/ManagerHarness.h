#pragma once

// Builds a TranscriptionManager on fakes of every platform service, with a
// virtual-time scheduler and private Documents and resource folders.

#include "core/ProblemDescription.h"
#include "core/SettingsManager.h"
#include "core/TranscriptionManager.h"
#include "fakes/FakeAudioEngine.h"
#include "fakes/FakeAudioHardware.h"
#include "fakes/FakeRecordingOverlay.h"
#include "fakes/FakeServices.h"
#include "fakes/FakeSpeechEngine.h"
#include "fakes/MemoryDefaults.h"
#include "fakes/VirtualScheduler.h"
#include "platform/ModelStore.h"
#include "support/TempDir.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace plumo::test {

// A converter that keeps every input frame of channel 0 (rate unchanged). The
// manager converts only while a recording captures and keeps what it converts, so
// `frames` counts what recordings took in. `whileConverting`, when set, runs on the
// capture thread before each conversion (to hold a buffer mid-way).
struct PassThroughCounts {
    std::atomic<std::size_t> frames{0};
    std::function<void()> whileConverting;
};

class PassThroughConverter final : public AudioConverter {
  public:
    PassThroughConverter(AudioFormat output, PassThroughCounts& counts) : output_(output), counts_(counts) {}
    AudioFormat outputFormat() const override { return output_; }
    Result<std::uint32_t> convert(const AudioPCMBuffer& input, float* output,
                                  std::uint32_t capacity) override {
        if (counts_.whileConverting)
            counts_.whileConverting();
        std::uint32_t n = std::min(input.frameLength, capacity);
        for (std::uint32_t i = 0; i < n; ++i) output[i] = input.channels.at(0)[i];
        counts_.frames += n;
        return n;
    }

  private:
    AudioFormat output_;
    PassThroughCounts& counts_;
};

class PassThroughConverterFactory final : public AudioConverterFactory {
  public:
    bool fail = false;
    PassThroughCounts counts;  // outlives the manager and its converters
    std::shared_ptr<AudioConverter> makeConverter(AudioFormat, AudioFormat output) override {
        if (fail)
            return nullptr;
        return std::make_shared<PassThroughConverter>(output, counts);
    }
};

// The stand-ins for every service the dictation core uses, with private
// Documents and resource folders; the manager and shell harnesses build on it.
struct CoreFakes {
    VirtualScheduler scheduler;
    MemoryDefaults defaults;
    FakeAudioHardware audioHardware;
    FakeLoginItem loginItem;
    FakeMicrophoneAuthorization microphone;
    FakeAudioEngineFactory audioEngines;
    PassThroughConverterFactory audioConverters;
    FakeSpeechEngineFactory speechEngines{scheduler};
    FakeClipboard clipboard;
    FakePasteKeystroke pasteKeystroke;
    FakeRecordingOverlay overlay;
    TempDir documents;
    TempDir resources;

    // The shipped model folder inside the private resource folder.
    std::filesystem::path shippedModelFolder() const {
        return resources.path() / "Models.bundle" / TranscriptionManager::shippedModelName;
    }
    // The private Documents folder, as the platform's folder lookup gives it.
    std::function<std::optional<std::filesystem::path>()> documentsLookup() {
        return [this]() -> std::optional<std::filesystem::path> { return documents.path(); };
    }
    // A resource of the private resource folder, or none when it is missing.
    std::function<std::optional<std::filesystem::path>(std::string_view, std::string_view)> resourceLookup() {
        return [this](std::string_view name,
                      std::string_view extension) -> std::optional<std::filesystem::path> {
            auto path = resources.path() / (std::string(name) + "." + std::string(extension));
            if (!std::filesystem::exists(path))
                return std::nullopt;
            return path;
        };
    }
};

struct ManagerHarness : CoreFakes {
    std::unique_ptr<SettingsManager> settings;
    std::shared_ptr<TranscriptionManager> manager;

    // The root of the private model store (below the private Documents folder).
    std::filesystem::path storeRoot() const { return model_store::root(documents.path()); }

    // A shipped model folder holding one file of `bytes` bytes.
    void makeShippedModel(std::size_t bytes = 100) {
        writeFile(shippedModelFolder() / "model.safetensors", std::string(bytes, 'm'));
    }
    // A downloaded model folder holding one file of `bytes` bytes, with download metadata beside it.
    void makeStoreModel(const std::string& name, std::size_t bytes = 10) {
        writeFile(model_store::modelFolder(storeRoot(), name) / "model.safetensors", std::string(bytes, 'd'));
        writeFile(model_store::metadataFolder(storeRoot(), name) / "model.safetensors.metadata", "etag");
    }

    // Adds an input device to the fake hardware.
    void addInputDevice(AudioDeviceID id, std::string uid, std::string name, std::optional<bool> builtIn) {
        FakeAudioHardware::Device device;
        device.uid = std::move(uid);
        device.name = std::move(name);
        device.builtIn = builtIn;
        audioHardware.devices[id] = device;
    }

    TranscriptionManager::Dependencies dependencies() { return dependencies(speechEngines); }
    TranscriptionManager::Dependencies dependencies(SpeechEngineFactory& engines) {
        return TranscriptionManager::Dependencies{
            scheduler, defaults,  audioHardware,  microphone, audioEngines,      audioConverters,
            engines,   clipboard, pasteKeystroke, overlay,    documentsLookup(), resourceLookup()};
    }

    // Creates the settings store and the manager (the start-up task waits for the next turn).
    TranscriptionManager& start() { return start(speechEngines); }
    // The same with a real engine factory in place of the fake one.
    TranscriptionManager& start(SpeechEngineFactory& engines) {
        settings = std::make_unique<SettingsManager>(defaults, audioHardware, loginItem);
        manager = TranscriptionManager::create(*settings, dependencies(engines));
        return *manager;
    }

    // Creates the settings store and the manager on real audio services in place of
    // the fakes, and lets start-up run (the device list, the model load).
    // A real microphone check may be given too.
    TranscriptionManager& startOn(AudioHardware& hardware, AudioEngineFactory& engines,
                                  AudioConverterFactory& converters,
                                  MicrophoneAuthorization* realMicrophone = nullptr) {
        auto d = dependencies();
        settings = std::make_unique<SettingsManager>(defaults, hardware, loginItem);
        manager = TranscriptionManager::create(
            *settings, TranscriptionManager::Dependencies{
                           d.scheduler, d.defaults, hardware, realMicrophone ? *realMicrophone : d.microphone,
                           engines, converters, d.speechEngines, d.clipboard, d.pasteKeystroke, d.overlay,
                           d.documentsFolder, d.resourcePath});
        scheduler.runUntilIdle();
        return *manager;
    }

    // Starts the manager with the shipped model and lets start-up finish: authorised,
    // model ready, and the engine the fake factory made, whose calls the test reads.
    FakeSpeechEngine& startReady() {
        audioEngines.shared->format = {16000, 1};  // so the pass-through converter keeps every frame
        makeShippedModel();
        start();
        scheduler.runUntilIdle();
        if (speechEngines.created.empty())
            throw std::runtime_error("the shipped model did not load");
        return *speechEngines.created.back();
    }

    // Pushes samples through the input tap, as the capture thread would, and waits
    // until the audio queue has taken them in (or dropped them).
    void capture(const std::vector<float>& samples) {
        AudioPCMBuffer buffer{{16000, 1}, static_cast<std::uint32_t>(samples.size()), {samples}};
        audioEngines.current().tap(buffer);
        manager->audioCapture().queue().sync([](const SerialQueue::Context&) {});
    }

    // Lets the audio queue run what is queued (its hand-overs post to the main
    // thread), then runs the main thread's due work.
    void drain() {
        manager->audioCapture().queue().sync([](const SerialQueue::Context&) {});
        scheduler.runUntilIdle();
    }

    // One dictation: start, `samples` captured, stop, hand-over and engine call.
    void dictate(const std::vector<float>& samples) {
        manager->startRecording();
        capture(samples);
        manager->stopRecording();
        drain();
    }

    ~ManagerHarness() {
        // Let pending main-thread work finish so that no coroutine is left suspended.
        scheduler.runUntilIdle();
        manager.reset();
        scheduler.runUntilIdle();
    }
};

}  // namespace plumo::test

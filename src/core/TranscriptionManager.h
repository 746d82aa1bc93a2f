#pragma once

#include "core/HistoryStore.h"
#include "core/ModelLibrary.h"
#include "core/ModelLoader.h"
#include "core/SystemAudioManager.h"
#include "platform/AtomicShared.h"
#include "platform/AudioEngine.h"
#include "platform/Error.h"
#include "platform/Lifetime.h"
#include "platform/Observable.h"
#include "platform/SerialQueue.h"
#include "platform/SpeechEngine.h"
#include "platform/Task.h"
#include "platform/UserDefaults.h"

#include <QUuid>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plumo {

class AudioHardware;
class Clipboard;
class MicrophoneAuthorization;
class PasteKeystroke;
class RecordingOverlay;
class Scheduler;
class SettingsManager;
class UserDefaults;

// The dictation core's own error: the input tap could not be set up.
Error requestCreationFailedError();  // "Failed to create audio session."

// The dictation service: microphone capture, the speech model, transcription,
// delivery and history. Created once at launch through create(); everything but
// the few members marked otherwise belongs to the main thread.
class TranscriptionManager final : public ObservableObject,
                                   public std::enable_shared_from_this<TranscriptionManager> {
  public:
    using ModelState = plumo::ModelState;
    using DownloadedModel = plumo::DownloadedModel;

    struct AudioInputDevice {
        std::string id;  // the device's unique identifier
        std::string name;
        std::uint32_t deviceID = 0;
        bool isBuiltIn = false;
        bool operator==(const AudioInputDevice&) const = default;
    };

    // The platform services the manager works with; all outlive it.
    struct Dependencies {
        Scheduler& scheduler;
        UserDefaults& defaults;
        AudioHardware& audioHardware;
        MicrophoneAuthorization& microphone;
        AudioEngineFactory& audioEngines;
        AudioConverterFactory& audioConverters;
        SpeechEngineFactory& speechEngines;
        Clipboard& clipboard;
        PasteKeystroke& pasteKeystroke;
        RecordingOverlay& overlay;
        // The user's Documents folder; none when it cannot be determined.
        std::function<std::optional<std::filesystem::path>()> documentsFolder;
        // A resource of the application, such as ("Models", "bundle"); none when absent.
        std::function<std::optional<std::filesystem::path>(std::string_view name, std::string_view extension)>
            resourceURL;
    };

    static constexpr const char* shippedModelName = "openai_whisper-tiny.en";
    // The refusal to record before the model is loaded; it is cleared once the model is ready.
    static constexpr const char* modelNotReadyMessage = ModelLoader::notReadyMessage;
    static constexpr std::size_t minimumTranscriptionSamples = 4800;

    // Creates the manager and runs the start-up sequence; the start-up task
    // (load the model, then pre-configure the audio engine) begins on the main
    // thread's next turn and keeps the manager alive until it ends.
    static std::shared_ptr<TranscriptionManager> create(SettingsManager& settings, Dependencies dependencies);
    ~TranscriptionManager();

    // Published state.
    Published<bool> isRecording;
    Published<std::string> transcribedText;
    Published<std::string> liveText;
    Published<bool> isAuthorized;
    Published<std::optional<std::string>> errorMessage;
    Published<std::vector<TranscriptionEntry>> transcriptionHistory;
    Published<std::vector<AudioInputDevice>> availableInputDevices;
    Published<ModelState> modelState;
    Published<double> modelDownloadProgress;
    Published<std::string> currentModelName;  // every assignment is stored under "whisperModelName"
    Published<std::vector<DownloadedModel>> downloadedModels;
    // True from the end of a recording until its text (or failure) has arrived.
    Published<bool> isTranscribing;

    // Start-up.
    void checkMicrophoneAuthorization();
    const Task& startupTask() const { return startupTask_; }

    // Speech models.
    Task loadModel();
    Task switchModel(std::string name);
    void refreshDownloadedModels();
    void deleteModel(const std::string& name);
    static std::string modelDisplayName(std::string_view identifier);
    std::optional<std::filesystem::path> shippedModelURL(std::string_view name) const;
    std::optional<std::filesystem::path> downloadedModelURL(std::string_view name) const;
    std::optional<std::filesystem::path> modelsDownloadFolder() const;
    static std::int64_t directorySize(const std::filesystem::path& folder);

    // Recording and transcription.
    void startRecording();
    void stopRecording();
    // The process is about to end: a running recording stops without being
    // transcribed, and an output this manager muted is restored whatever the
    // setting says now. Nothing else changes.
    void prepareForQuit();
    Task transcribe(std::vector<float> samples);
    static std::vector<float> normalizeSamples(std::vector<float> samples, float targetPeak);
    static std::optional<std::string> languageCode(std::string_view setting);
    std::string resolveEntryLanguage(bool englishOnly, bool detectLanguage,
                                     const std::vector<SpeechEngineResult>& results) const;
    void handleTranscriptionResult(const std::string& text, const std::string& language);
    void reportTranscriptionFailure(const Error& error);
    SpeechDecodingOptions decodingOptions() const;

    // Audio capture.
    void preconfigureAudioEngine();
    Result<void> startAudioEngine();
    void recreateAudioEngine();
    Result<void> applySelectedInputDevice();
    Result<void> installInputTap();

    // Input devices.
    std::vector<std::uint32_t> inputCapableDevices();
    std::vector<AudioInputDevice> enumerateInputDevices();
    void refreshInputDevices();
    void installDeviceChangeListener();

    // Text delivery.
    void copyToClipboardAndPaste(const std::string& text);

    // History (kept by the history store; views change it only through these).
    void addToHistory(const std::string& text, const std::string& language);
    void clearHistory();
    void deleteHistoryEntry(const QUuid& id);
    void saveHistory();
    void loadHistory();

    SettingsManager& settings() { return settings_; }
    SystemAudioManager& systemAudio() { return systemAudio_; }
    std::shared_ptr<SpeechEngine> speechEngine() const { return modelLoader_.engine(); }
    bool audioEngineStarted() const { return audioEngineStarted_; }
    bool shouldCapture() const { return capture_->shouldCapture.load(); }
    bool hasAudioConverter() const { return capture_->converter.load() != nullptr; }
    std::optional<double> installedInputSampleRate() const { return installedInputSampleRate_; }
    std::optional<std::uint32_t> installedInputChannelCount() const { return installedInputChannelCount_; }
    AudioEngine& audioEngine() { return *audioEngine_; }
    SerialQueue& audioQueue() { return *audioQueue_; }
    // A copy of the sample buffer, read on the audio queue (waits for it).
    std::vector<float> capturedSamplesForTesting();
    void setShouldCaptureForTesting(bool value) { capture_->shouldCapture.store(value); }

  private:
    TranscriptionManager(SettingsManager& settings, Dependencies dependencies);
    void runStartupSequence();
    Task runStartupTask();
    void persistCurrentModelName();
    void clearCapturedAudio();
    void transcribeCapturedAudio();
    void finishedTranscribing();
    void schedulePaste();

    // What the capture thread may touch: it never reaches the manager itself, so
    // it never waits for the main thread and never ends the manager's life.
    struct CaptureState {
        std::atomic<bool> shouldCapture{false};
        AtomicShared<AudioConverter> converter;
    };
    // Converts one tap buffer and queues the samples on the audio queue (capture thread).
    static void processAudioBuffer(CaptureState& capture, SerialQueue& queue,
                                   const std::shared_ptr<QueueConfined<std::vector<float>>>& samples,
                                   const AudioPCMBuffer& buffer);

    Dependencies deps_;
    SettingsManager& settings_;
    SystemAudioManager systemAudio_;
    HistoryStore history_{deps_.defaults, transcriptionHistory};
    ModelLibrary library_{shippedModelName, deps_.documentsFolder, deps_.resourceURL};
    ModelLoader modelLoader_{
        deps_.scheduler,
        deps_.speechEngines,
        library_,
        shippedModelName,
        {modelState, modelDownloadProgress, currentModelName, downloadedModels, errorMessage}};
    RecordingOverlay& overlay_;

    // Declared before the engine so that the engine (and its capture thread) is
    // gone before the queue that its tap feeds.
    std::unique_ptr<SerialQueue> audioQueue_;              // "com.plumo.audioQueue"
    std::unique_ptr<SerialQueue> audioDeviceChangeQueue_;  // "com.plumo.audioDeviceChange"
    // 16 kHz mono samples of the current recording; only blocks of audioQueue_ touch them.
    std::shared_ptr<QueueConfined<std::vector<float>>> audioSamples_;
    std::shared_ptr<CaptureState> capture_;
    std::unique_ptr<AudioEngine> audioEngine_;
    bool audioDeviceChangeListenerInstalled_ = false;
    std::optional<double> installedInputSampleRate_;
    std::optional<std::uint32_t> installedInputChannelCount_;
    bool audioEngineStarted_ = false;
    int transcriptionsInFlight_ = 0;  // ended recordings whose text has not arrived yet
    Task startupTask_;
    Lifetime<TranscriptionManager> lifetime_{this};
};

}  // namespace plumo

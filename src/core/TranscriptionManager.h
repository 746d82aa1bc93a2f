#pragma once

#include "core/AudioCapture.h"
#include "core/DictationServices.h"
#include "core/HistoryStore.h"
#include "core/InputDevices.h"
#include "core/ModelLibrary.h"
#include "core/ModelLoader.h"
#include "core/Problem.h"
#include "core/SystemAudioManager.h"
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

// The dictation service: microphone capture, the speech model, transcription,
// delivery and history. Created once at launch through create(); everything but
// the few members marked otherwise belongs to the main thread.
class TranscriptionManager final : public ObservableObject,
                                   public std::enable_shared_from_this<TranscriptionManager> {
  public:
    using ModelState = plumo::ModelState;
    using DownloadedModel = plumo::DownloadedModel;

    using AudioInputDevice = plumo::AudioInputDevice;

    // The platform services the manager works with; all outlive it.
    using Dependencies = DictationServices;

    static constexpr const char* shippedModelName = "openai_whisper-tiny.en";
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
    // What the error line reports; none when all is well.
    Published<std::optional<Problem>> problem;
    Published<std::vector<TranscriptionEntry>> transcriptionHistory;
    Published<std::vector<AudioInputDevice>> availableInputDevices;
    Published<ModelState> modelState;
    Published<double> modelDownloadProgress;
    // How much of the model being downloaded has arrived; back to nothing at each download.
    Published<DownloadAmount> modelDownloadAmount;
    Published<std::string> currentModelName;  // every assignment is stored under "whisperModelName"
    Published<std::vector<DownloadedModel>> downloadedModels;
    // True from the end of a recording until its text (or failure) has arrived.
    Published<bool> isTranscribing;
    // Why the stored history is not shown whole (entries that could not be read,
    // and where a copy of it was kept); none when it is.
    Published<std::optional<std::string>> historyProblem;

    // Start-up.
    void checkMicrophoneAuthorization();
    const Task& startupTask() const { return startupTask_; }

    // Speech models.
    Task loadModel();
    Task switchModel(std::string name);
    void refreshDownloadedModels();
    void deleteModel(const std::string& name);
    static std::string modelDisplayName(std::string_view identifier);
    std::optional<std::filesystem::path> shippedModelPath(std::string_view name) const;
    std::optional<std::filesystem::path> downloadedModelPath(std::string_view name) const;
    std::optional<std::filesystem::path> modelsDownloadFolder() const;
    static std::int64_t directorySize(const std::filesystem::path& folder);

    // Recording and transcription.
    void startRecording();
    void stopRecording();
    // The recording was not meant as one (the key was part of a shortcut): it ends
    // and its samples are dropped, untranscribed; the output comes back, the overlay
    // goes, and no error is shown. Nothing when no recording runs.
    void discardRecording();
    // The process is about to end: a running recording stops without being
    // transcribed, and an output this manager muted is restored whatever the
    // setting says now. Nothing else changes.
    void prepareForQuit();
    Task transcribe(std::vector<float> samples);
    void handleTranscriptionResult(const std::string& text, const std::string& language);
    void reportTranscriptionFailure(const Error& error);

    // Audio capture, done by the AudioCapture the manager owns; pre-configuration
    // waits for microphone access.
    void preconfigureAudioEngine();

    // Input devices. The manager follows the input setting itself: a new choice
    // relists the devices and rebuilds the engine on the chosen one.
    void refreshInputDevices();
    void installDeviceChangeListener();
    // What the device-list listener runs on the main thread: the list read again, a
    // microphone check that found no server made again, a waiting restore of the output.
    void soundServerNews();

    // Text delivery.
    void copyToClipboardAndPaste(const std::string& text);

    // History (kept by the history store; views change it only through these).
    void addToHistory(const std::string& text, const std::string& language);
    void clearHistory();
    void deleteHistoryEntry(const QUuid& id);
    void saveHistory();
    void loadHistory();

    SystemAudioManager& systemAudio() { return systemAudio_; }
    // The microphone side (engine, tap, converter, audio queue), for those that drive
    // or watch it directly.
    AudioCapture& audioCapture() { return capture_; }
    std::shared_ptr<SpeechEngine> speechEngine() const { return modelLoader_.engine(); }
    bool audioEngineStarted() const { return capture_.engineStarted(); }
    bool shouldCapture() const { return capture_.isCapturing(); }

  private:
    TranscriptionManager(SettingsManager& settings, Dependencies dependencies);
    void runStartupSequence();
    Task runStartupTask();
    void persistCurrentModelName();
    // The microphone checked again, as the sound server may have come since; when it is
    // available now, its message goes and the engine is prepared. Whether it is authorised.
    bool recheckMicrophone();
    // The selected input device's identifier when a device list holds it; none for the default input.
    std::optional<std::string> chosenInputDevice();
    // A new input choice: the list read again, the engine rebuilt on it and prepared.
    void followInputChoice();
    // The recording stops taking samples and the output it muted comes back.
    void endRecording();
    void transcribeCapturedAudio();
    void finishedTranscribing();
    void schedulePaste();

    Dependencies deps_;
    SettingsManager& settings_;
    SystemAudioManager systemAudio_;
    HistoryStore history_{deps_.defaults, transcriptionHistory, historyProblem};
    ModelLibrary library_{shippedModelName, deps_.documentsFolder, deps_.resourcePath};
    ModelLoader modelLoader_{deps_.scheduler,
                             deps_.speechEngines,
                             library_,
                             shippedModelName,
                             {modelState, modelDownloadProgress, modelDownloadAmount, currentModelName,
                              downloadedModels, problem}};
    RecordingOverlay& overlay_;

    InputDevices inputDevices_{deps_.scheduler, deps_.audioHardware, deps_.microphone};
    Subscription inputChoice_;  // follows the selectedInputDeviceUID setting
    std::string followedInputChoice_;
    // The engine, its converter and the recording's samples; the capture thread
    // never reaches the manager, so it never waits for the main thread.
    AudioCapture capture_{deps_.audioEngines, deps_.audioConverters, [this] { return chosenInputDevice(); }};
    int transcriptionsInFlight_ = 0;  // ended recordings whose text has not arrived yet
    Task startupTask_;
    Lifetime<TranscriptionManager> lifetime_{this};
};

}  // namespace plumo

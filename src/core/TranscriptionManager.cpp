#include "core/TranscriptionManager.h"

#include "core/RecordingOverlay.h"
#include "core/SettingsManager.h"
#include "platform/MicrophoneAuthorization.h"
#include "platform/Scheduler.h"
#include "platform/UserDefaults.h"

namespace plumo {

TranscriptionManager::TranscriptionManager(SettingsManager& settings, Dependencies dependencies)
    : isRecording(*this, false),
      transcribedText(*this, {}),
      liveText(*this, {}),
      isAuthorized(*this, false),
      problem(*this, std::nullopt),
      transcriptionHistory(*this, {}),
      availableInputDevices(*this, {}),
      modelState(*this, ModelState::notLoaded()),
      modelDownloadProgress(*this, 0.0),
      modelDownloadAmount(*this, {}),
      currentModelName(*this,
                       dependencies.defaults.stringForKey("whisperModelName").value_or(shippedModelName),
                       [this] { persistCurrentModelName(); }),
      downloadedModels(*this, {}),
      isTranscribing(*this, false),
      historyProblem(*this, std::nullopt),
      deps_(std::move(dependencies)),
      settings_(settings),
      systemAudio_(deps_.audioHardware),
      overlay_(deps_.overlay),
      audioDeviceChangeQueue_(std::make_unique<SerialQueue>("com.plumo.audioDeviceChange")) {}

TranscriptionManager::~TranscriptionManager() {
    lifetime_.end();  // work that finds its way back from now on finds the manager gone
    deps_.defaults.setProblemHandler({});
    // The hardware outlives the manager; its listener must not reach our queue once it is gone.
    deps_.audioHardware.removeDeviceListListeners(*audioDeviceChangeQueue_);
}

std::shared_ptr<TranscriptionManager> TranscriptionManager::create(SettingsManager& settings,
                                                                   Dependencies dependencies) {
    std::shared_ptr<TranscriptionManager> manager(
        new TranscriptionManager(settings, std::move(dependencies)));
    manager->runStartupSequence();
    return manager;
}

void TranscriptionManager::runStartupSequence() {
    // A settings file that cannot be read or saved is shown like any other error.
    deps_.defaults.setProblemHandler([this](const std::string& sentence) {
        problem.set(Problem{Problem::Kind::settingsFile, sentence});
    });
    checkMicrophoneAuthorization();
    loadHistory();
    refreshDownloadedModels();
    refreshInputDevices();
    installDeviceChangeListener();
    startupTask_ = runStartupTask();
}

Task TranscriptionManager::runStartupTask() {
    // Holds the manager until the task ends, so pre-configuration always follows the first load.
    auto self = shared_from_this();
    co_await nextTurn(deps_.scheduler);
    co_await loadModel();
    preconfigureAudioEngine();
}

void TranscriptionManager::preconfigureAudioEngine() {
    if (!isAuthorized())
        return;
    capture_.preconfigure();
}

bool TranscriptionManager::recheckMicrophone() {
    checkMicrophoneAuthorization();
    if (!isAuthorized())
        return false;
    if (isProblemOf(problem(), {Problem::Kind::microphoneUnavailable, Problem::Kind::microphoneDenied}))
        problem.set(std::nullopt);
    preconfigureAudioEngine();
    return true;
}

void TranscriptionManager::checkMicrophoneAuthorization() {
    switch (deps_.microphone.status()) {
        case MicrophoneAuthorizationStatus::restricted:
        case MicrophoneAuthorizationStatus::denied:
            isAuthorized.set(false);
            problem.set(Problem{Problem::Kind::microphoneDenied, {}});
            return;
        case MicrophoneAuthorizationStatus::notDetermined: {
            // The answer may come on any thread; it is applied on the main thread, and
            // only while the manager still exists.
            Scheduler* scheduler = &deps_.scheduler;
            deps_.microphone.requestAccess([watch = lifetime_.watch(), scheduler](bool granted) {
                scheduler->post([watch, granted] {
                    TranscriptionManager* self = watch.get();
                    if (!self)
                        return;
                    self->isAuthorized.set(granted);
                    if (!granted)
                        self->problem.set(Problem{Problem::Kind::microphoneDenied, {}});
                });
            });
            return;
        }
        case MicrophoneAuthorizationStatus::authorized:
            isAuthorized.set(true);
            return;
        case MicrophoneAuthorizationStatus::other: {
            // Say why the microphone cannot be used (no sound server, say),
            // rather than grey out the record button without a word.
            isAuthorized.set(false);
            std::string reason = deps_.microphone.otherStatusReason();
            if (!reason.empty())
                problem.set(Problem{Problem::Kind::microphoneUnavailable, std::move(reason)});
            return;
        }
    }
    isAuthorized.set(false);
}

void TranscriptionManager::addToHistory(const std::string& text, const std::string& language) {
    assertMainThread(deps_.scheduler);
    history_.add(text, language);
}

void TranscriptionManager::clearHistory() {
    assertMainThread(deps_.scheduler);
    history_.clear();
}

void TranscriptionManager::deleteHistoryEntry(const QUuid& id) {
    assertMainThread(deps_.scheduler);
    history_.remove(id);
}

void TranscriptionManager::saveHistory() {
    history_.save();
}

void TranscriptionManager::loadHistory() {
    history_.load();
}

}  // namespace plumo

#include "core/TranscriptionManager.h"

#include "core/RecordingOverlay.h"
#include "core/SettingsManager.h"
#include "platform/Log.h"
#include "platform/MicrophoneAuthorization.h"
#include "platform/Scheduler.h"
#include "platform/UserDefaults.h"

namespace plumo {
namespace {

// The stored model choice when it names a model of the catalogue or of the store;
// anything else (a hand edit, a damaged file) gives the shipped model, as nothing stored does.
std::string storedModelName(const TranscriptionManager::Dependencies& deps) {
    auto stored = deps.defaults.stringForKey("whisperModelName");
    if (!stored)
        return TranscriptionManager::shippedModelName;
    if (ModelLibrary(TranscriptionManager::shippedModelName, deps.documentsFolder, deps.resourcePath)
            .isKnownModel(*stored))
        return *stored;
    systemLog("[Plumo] The stored whisperModelName (" + std::to_string(stored->size()) +
              " bytes) names no model of the catalogue or the model store; the shipped model applies.");
    return TranscriptionManager::shippedModelName;
}

}  // namespace

TranscriptionManager::TranscriptionManager(SettingsManager& settings, Dependencies dependencies)
    : isRecording(*this, false),
      transcribedText(*this, {}),
      liveText(*this, {}),
      isAuthorized(*this, false),
      errorMessage(*this, std::nullopt),
      transcriptionHistory(*this, {}),
      availableInputDevices(*this, {}),
      modelState(*this, ModelState::notLoaded()),
      modelDownloadProgress(*this, 0.0),
      modelDownloadAmount(*this, {}),
      currentModelName(*this, storedModelName(dependencies), [this] { persistCurrentModelName(); }),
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
    deps_.defaults.setProblemHandler([this](const std::string& problem) { errorMessage.set(problem); });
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

namespace {
constexpr const char* microphoneDeniedMessage =
    "Microphone access denied. Please allow it in your desktop's privacy or sound settings.";
constexpr std::string_view microphoneUnavailablePrefix = "Microphone not available: ";
}  // namespace

bool TranscriptionManager::recheckMicrophone() {
    checkMicrophoneAuthorization();
    if (!isAuthorized())
        return false;
    const auto& error = errorMessage();
    if (error && (error->starts_with(microphoneUnavailablePrefix) || *error == microphoneDeniedMessage))
        errorMessage.set(std::nullopt);
    preconfigureAudioEngine();
    return true;
}

bool TranscriptionManager::microphoneReasonShown() const {
    const auto& error = errorMessage();
    return error && error->starts_with(microphoneUnavailablePrefix);
}

void TranscriptionManager::checkMicrophoneAuthorization() {
    switch (deps_.microphone.status()) {
        case MicrophoneAuthorizationStatus::restricted:
        case MicrophoneAuthorizationStatus::denied:
            isAuthorized.set(false);
            errorMessage.set(microphoneDeniedMessage);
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
                        self->errorMessage.set(microphoneDeniedMessage);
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
                errorMessage.set(std::string(microphoneUnavailablePrefix) + reason);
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

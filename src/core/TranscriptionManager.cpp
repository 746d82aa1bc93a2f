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
      problem(*this, std::nullopt),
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
      overlay_(deps_.overlay) {}

TranscriptionManager::~TranscriptionManager() {
    lifetime_.end();  // work that finds its way back from now on finds the manager gone
    deps_.defaults.setProblemHandler({});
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
    followedInputChoice_ = settings_.selectedInputDeviceUID();
    // Only later choices; each is followed on the main thread's next turn, when the
    // setting holds it (subscribers hear a value before it is stored).
    inputChoice_ = settings_.selectedInputDeviceUID.subscribeToChanges(
        [watch = lifetime_.watch(), &scheduler = deps_.scheduler](const std::string&) {
            scheduler.post([watch] {
                if (TranscriptionManager* self = watch.get())
                    self->followInputChoice();
            });
        });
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
    // An answer still to come arrives on the main thread, while the input devices
    // (and so the manager that owns them) exist.
    MicrophoneAccess access = inputDevices_.checkMicrophone([this](bool granted) {
        isAuthorized.set(granted);
        if (!granted)
            problem.set(Problem{Problem::Kind::microphoneDenied, {}});
    });
    switch (access.kind) {
        case MicrophoneAccess::Kind::denied:
            isAuthorized.set(false);
            problem.set(Problem{Problem::Kind::microphoneDenied, {}});
            return;
        case MicrophoneAccess::Kind::undecided:
            return;
        case MicrophoneAccess::Kind::authorized:
            isAuthorized.set(true);
            return;
        case MicrophoneAccess::Kind::unavailable:
            // Say why the microphone cannot be used (no sound server, say),
            // rather than grey out the record button without a word.
            isAuthorized.set(false);
            if (!access.reason.empty())
                problem.set(Problem{Problem::Kind::microphoneUnavailable, std::move(access.reason)});
            return;
    }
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

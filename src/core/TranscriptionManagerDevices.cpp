#include "core/TranscriptionManager.h"

#include "core/SettingsManager.h"

#include <algorithm>

namespace plumo {

void TranscriptionManager::refreshInputDevices() {
    auto devices = inputDevices_.list();
    availableInputDevices.set(devices);

    const std::string chosen = settings_.selectedInputDeviceUID();
    if (chosen.empty())
        return;
    if (std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d.id == chosen; }))
        return;
    // The chosen device is gone. With nothing else to pick, keep the choice for when it returns.
    if (devices.empty())
        return;

    // After sorting, the first entry is the first built-in one when there is any;
    // the manager follows the new choice as it follows the user's.
    settings_.selectedInputDeviceUID.set(devices.front().id);
}

void TranscriptionManager::followInputChoice() {
    const std::string& chosen = settings_.selectedInputDeviceUID();
    // Choosing the device already followed changes nothing.
    if (chosen == followedInputChoice_)
        return;
    followedInputChoice_ = chosen;
    refreshInputDevices();
    capture_.recreate();
    preconfigureAudioEngine();
}

void TranscriptionManager::installDeviceChangeListener() {
    inputDevices_.listen([this] { soundServerNews(); });
}

// The device list changed, or the sound server answers again after it was missing
// or silent: what waited for it is done now.
void TranscriptionManager::soundServerNews() {
    refreshInputDevices();
    // A server that came after Plumo (a session whose sound starts after the tray).
    if (!isAuthorized())
        recheckMicrophone();
    // A restore the server did not answer; a running recording restores at its stop.
    if (systemAudio_.restoreWaiting() && !isRecording())
        systemAudio_.restoreSystemAudio();
}

std::optional<std::string> TranscriptionManager::chosenInputDevice() {
    return inputDevices_.chosen(settings_.selectedInputDeviceUID(), availableInputDevices());
}

}  // namespace plumo

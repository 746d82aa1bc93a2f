#include "core/TranscriptionManager.h"

#include "core/SettingsManager.h"
#include "platform/AudioHardware.h"
#include "platform/Scheduler.h"

#include <QCollator>
#include <QString>

#include <algorithm>

namespace plumo {
namespace {

// The system's private aggregate devices are never offered.
constexpr std::string_view privateAggregatePrefix = "CADefaultDeviceAggregate";

// Built-in devices first, then by name as the user's locale sorts it, ignoring case.
void sortForPicker(std::vector<TranscriptionManager::AudioInputDevice>& devices) {
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(devices.begin(), devices.end(), [&](const auto& a, const auto& b) {
        if (a.isBuiltIn != b.isBuiltIn)
            return a.isBuiltIn;
        return collator.compare(QString::fromStdString(a.name), QString::fromStdString(b.name)) < 0;
    });
}

}  // namespace

std::vector<std::uint32_t> TranscriptionManager::inputCapableDevices() {
    return deps_.audioHardware.inputCapableDevices();
}

std::vector<TranscriptionManager::AudioInputDevice> TranscriptionManager::enumerateInputDevices() {
    std::vector<AudioInputDevice> devices;
    for (std::uint32_t device : inputCapableDevices()) {
        auto uid = deps_.audioHardware.deviceUID(device);
        if (!uid)
            continue;
        auto name = deps_.audioHardware.deviceName(device);
        if (!name)
            continue;
        // An unreadable transport type lists the device as not built-in.
        bool builtIn = deps_.audioHardware.isBuiltIn(device).value_or(false);
        devices.push_back({std::move(*uid), std::move(*name), device, builtIn});
    }
    return devices;
}

void TranscriptionManager::refreshInputDevices() {
    auto devices = enumerateInputDevices();
    std::erase_if(devices,
                  [](const AudioInputDevice& d) { return d.name.starts_with(privateAggregatePrefix); });
    sortForPicker(devices);
    availableInputDevices.set(devices);

    const std::string chosen = settings_.selectedInputDeviceUID();
    if (chosen.empty())
        return;
    if (std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d.id == chosen; }))
        return;
    // The chosen device is gone. With nothing else to pick, keep the choice for when it returns.
    if (devices.empty())
        return;

    // After sorting, the first entry is the first built-in one when there is any.
    settings_.selectedInputDeviceUID.set(devices.front().id);
    refreshInputDevices();
    recreateAudioEngine();
    preconfigureAudioEngine();
}

void TranscriptionManager::installDeviceChangeListener() {
    if (audioDeviceChangeListenerInstalled_)
        return;
    audioDeviceChangeListenerInstalled_ = true;
    // Runs on the device-change queue: it only hands the refresh to the main thread,
    // and only while the manager still exists.
    Scheduler* scheduler = &deps_.scheduler;
    deps_.audioHardware.addDeviceListListener(*audioDeviceChangeQueue_,
                                              [watch = lifetime_.watch(), scheduler] {
                                                  scheduler->post([watch] {
                                                      if (TranscriptionManager* self = watch.get())
                                                          self->soundServerNews();
                                                  });
                                              });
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
    const std::string uid = settings_.selectedInputDeviceUID();
    if (uid.empty())
        return std::nullopt;
    auto listed = [&](const std::vector<AudioInputDevice>& devices) {
        return std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d.id == uid; });
    };
    // A device that no list holds is no error: capture stays on the default input.
    if (!listed(availableInputDevices()) && !listed(enumerateInputDevices()))
        return std::nullopt;
    return uid;
}

}  // namespace plumo

#include "core/SystemAudioManager.h"

#include "platform/AudioHardware.h"
#include "platform/Log.h"

#include <string>
#include <string_view>

namespace plumo {
namespace {

void printFailure(std::string_view what, AudioStatus status) {
    printLine("[SystemAudio] " + std::string(what) + ": " + std::to_string(status));
}

}  // namespace

SystemAudioManager::SystemAudioManager(AudioHardware& hardware) : hardware_(hardware) {}

void SystemAudioManager::muteSystemAudio() {
    auto device = getDefaultOutputDevice();
    if (!device)
        return;
    defaultOutputDevice_ = *device;
    auto volume = hardware_.volume(*device);
    savedVolume_ = volume.ok() ? std::optional<float>(volume.value) : std::nullopt;
    wasMuted_ = isOutputMuted(*device);
    setMute(*device, true);
}

void SystemAudioManager::restoreSystemAudio() {
    if (defaultOutputDevice_ == 0)
        return;
    // The device muted at the start, even if the default output has changed since.
    setMute(defaultOutputDevice_, wasMuted_.value_or(false));
    savedVolume_.reset();
    wasMuted_.reset();
    defaultOutputDevice_ = 0;
}

void SystemAudioManager::setMute(std::uint32_t device, bool mute) {
    if (hardware_.hasMuteControl(device)) {
        AudioStatus status = hardware_.setMuted(device, mute);
        if (status == 0)
            return;
        printFailure("Failed to set mute state", status);
    }
    // A device without a mute control, or one that refused the write, is silenced
    // through its volume instead.
    if (mute) {
        setOutputVolume(device, 0.0f);
    } else if (savedVolume_) {
        setOutputVolume(device, *savedVolume_);
    }
}

std::optional<std::uint32_t> SystemAudioManager::getDefaultOutputDevice() {
    auto device = hardware_.defaultOutputDevice();
    if (device.ok() && device.value != 0)
        return device.value;
    printFailure("Failed to get default output device", device.status);
    return std::nullopt;
}

std::optional<bool> SystemAudioManager::isOutputMuted(std::uint32_t device) {
    if (!hardware_.hasMuteControl(device))
        return std::nullopt;
    auto muted = hardware_.isMuted(device);
    if (!muted.ok())
        return std::nullopt;
    return muted.value;
}

void SystemAudioManager::setOutputVolume(std::uint32_t device, float volume) {
    AudioStatus status = hardware_.setVolume(device, volume);
    if (status != 0)
        printFailure("Failed to set volume", status);
}

}  // namespace plumo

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
    // A device still remembered is one we muted (a restore that waits for the server,
    // or a stop that found the setting off): its state now is ours, not the user's.
    // It gets the user's state back first; while it cannot, nothing more is muted.
    if (defaultOutputDevice_ != 0 && !restoreSystemAudio())
        return;
    auto device = getDefaultOutputDevice();
    if (!device)
        return;
    defaultOutputDevice_ = *device;
    auto volume = hardware_.volume(*device);
    savedVolume_ = volume.ok() ? std::optional<float>(volume.value) : std::nullopt;
    wasMuted_ = isOutputMuted(*device);
    setMute(*device, true);
}

bool SystemAudioManager::restoreSystemAudio() {
    if (defaultOutputDevice_ == 0)
        return true;
    // The device muted at the start, even if the default output has changed since.
    AudioStatus status = setMute(defaultOutputDevice_, wasMuted_.value_or(false));
    if (status != 0 && hardware_.isNoAnswer(status)) {
        // Forgetting now would leave the output muted for good: the next try
        // comes when the server answers again, or at quit.
        if (!restoreWaiting_)
            printLine("[SystemAudio] The sound server does not answer; the output is restored once it does.");
        restoreWaiting_ = true;
        return false;
    }
    forget();
    return true;
}

void SystemAudioManager::forget() {
    savedVolume_.reset();
    wasMuted_.reset();
    defaultOutputDevice_ = 0;
    restoreWaiting_ = false;
}

AudioStatus SystemAudioManager::setMute(std::uint32_t device, bool mute) {
    AudioStatus status = 0;
    if (hardware_.hasMuteControl(device)) {
        status = hardware_.setMuted(device, mute);
        if (status == 0)
            return 0;
        printFailure("Failed to set mute state", status);
    }
    // A device without a mute control, or one that refused the write, is silenced
    // through its volume instead.
    if (mute)
        return setOutputVolume(device, 0.0f);
    if (savedVolume_)
        return setOutputVolume(device, *savedVolume_);
    return status;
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

AudioStatus SystemAudioManager::setOutputVolume(std::uint32_t device, float volume) {
    AudioStatus status = hardware_.setVolume(device, volume);
    if (status != 0)
        printFailure("Failed to set volume", status);
    return status;
}

}  // namespace plumo

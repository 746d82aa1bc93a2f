#include "core/InputDevices.h"

#include "platform/AudioHardware.h"
#include "platform/MicrophoneAuthorization.h"
#include "platform/Scheduler.h"
#include "platform/SerialQueue.h"

#include <QCollator>
#include <QString>

#include <algorithm>

namespace plumo {

InputDevices::InputDevices(Scheduler& scheduler, AudioHardware& hardware, MicrophoneAuthorization& microphone)
    : scheduler_(scheduler),
      hardware_(hardware),
      microphone_(microphone),
      changeQueue_(std::make_unique<SerialQueue>("com.plumo.audioDeviceChange")) {}

InputDevices::~InputDevices() {
    lifetime_.end();
    // The hardware outlives this object; its listener must not reach our queue once it is gone.
    hardware_.removeDeviceListListeners(*changeQueue_);
}

std::vector<AudioInputDevice> InputDevices::list() const {
    std::vector<AudioInputDevice> devices;
    for (std::uint32_t device : hardware_.inputCapableDevices()) {
        auto uid = hardware_.deviceUID(device);
        if (!uid)
            continue;
        auto name = hardware_.deviceName(device);
        if (!name)
            continue;
        // An unreadable transport type lists the device as not built-in.
        bool builtIn = hardware_.isBuiltIn(device).value_or(false);
        devices.push_back({std::move(*uid), std::move(*name), device, builtIn});
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(devices.begin(), devices.end(), [&](const auto& a, const auto& b) {
        if (a.isBuiltIn != b.isBuiltIn)
            return a.isBuiltIn;
        return collator.compare(QString::fromStdString(a.name), QString::fromStdString(b.name)) < 0;
    });
    return devices;
}

std::optional<std::string> InputDevices::defaultChoice(AudioHardware& hardware) {
    // The first built-in device ends the search, even when its identifier cannot be read
    // (then the default input is taken).
    for (std::uint32_t device : hardware.inputCapableDevices()) {
        if (hardware.isBuiltIn(device) == true) {
            if (auto uid = hardware.deviceUID(device))
                return uid;
            break;
        }
    }
    auto fallback = hardware.defaultInputDevice();
    if (!fallback.ok() || fallback.value == 0)
        return std::nullopt;
    return hardware.deviceUID(fallback.value);
}

std::optional<std::string> InputDevices::chosen(const std::string& uid,
                                                const std::vector<AudioInputDevice>& listed) const {
    if (uid.empty())
        return std::nullopt;
    auto holds = [&](const std::vector<AudioInputDevice>& devices) {
        return std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d.id == uid; });
    };
    // A device that no list holds is no error: capture stays on the default input.
    if (!holds(listed) && !holds(list()))
        return std::nullopt;
    return uid;
}

void InputDevices::listen(std::function<void()> changed) {
    if (changed_)
        return;
    changed_ = std::make_shared<std::function<void()>>(std::move(changed));
    // Runs on the device-change queue: it only hands the news to the main thread,
    // and only while this object still exists.
    hardware_.addDeviceListListener(*changeQueue_, [watch = lifetime_.watch(), &scheduler = scheduler_] {
        scheduler.post([watch] {
            if (InputDevices* self = watch.get())
                (*self->changed_)();
        });
    });
}

MicrophoneAccess InputDevices::checkMicrophone(std::function<void(bool granted)> answer) {
    switch (microphone_.status()) {
        case MicrophoneAuthorizationStatus::restricted:
        case MicrophoneAuthorizationStatus::denied:
            return {MicrophoneAccess::Kind::denied, {}};
        case MicrophoneAuthorizationStatus::notDetermined:
            // The answer may come on any thread; it is applied on the main thread, and
            // only while this object still exists.
            microphone_.requestAccess([watch = lifetime_.watch(), &scheduler = scheduler_,
                                       answer = std::move(answer)](bool granted) {
                scheduler.post([watch, answer, granted] {
                    if (watch.get())
                        answer(granted);
                });
            });
            return {MicrophoneAccess::Kind::undecided, {}};
        case MicrophoneAuthorizationStatus::authorized:
            return {MicrophoneAccess::Kind::authorized, {}};
        case MicrophoneAuthorizationStatus::other:
            return {MicrophoneAccess::Kind::unavailable, microphone_.otherStatusReason()};
    }
    return {MicrophoneAccess::Kind::unavailable, {}};
}

}  // namespace plumo

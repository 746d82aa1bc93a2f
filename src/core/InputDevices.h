#pragma once

#include "platform/Lifetime.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plumo {

class AudioHardware;
class MicrophoneAuthorization;
class Scheduler;
class SerialQueue;

// One microphone as the picker lists it.
struct AudioInputDevice {
    std::string id;  // the device's unique identifier
    std::string name;
    std::uint32_t deviceID = 0;
    bool isBuiltIn = false;
    bool operator==(const AudioInputDevice&) const = default;
};

// Whether Plumo may record, as the microphone check finds it.
struct MicrophoneAccess {
    enum class Kind { authorized, denied, undecided, unavailable };
    Kind kind;
    std::string reason;  // for unavailable: why, when the platform can say (no sound server, say)
};

// The machine's microphones: which there are, which one the input setting means,
// news of changes to the list, and whether Plumo may record. It publishes nothing:
// the transcription manager asks and publishes the answers. Main thread, but for
// the device-change queue, which only hands the news to the main thread.
class InputDevices {
  public:
    InputDevices(Scheduler& scheduler, AudioHardware& hardware, MicrophoneAuthorization& microphone);
    ~InputDevices();
    InputDevices(const InputDevices&) = delete;
    InputDevices& operator=(const InputDevices&) = delete;

    // The input devices whose identifier and name can be read: built-in ones first,
    // then by name as the user's locale sorts it, ignoring case.
    std::vector<AudioInputDevice> list() const;
    // What the input setting holds when nothing is stored: the first built-in input
    // device's identifier, else (none, or unreadable) the default input's.
    static std::optional<std::string> defaultChoice(AudioHardware& hardware);
    // The device to record from for the setting `uid`: `uid` when `listed` or a fresh
    // listing holds it; none (the default input) for an empty or unknown choice.
    std::optional<std::string> chosen(const std::string& uid,
                                      const std::vector<AudioInputDevice>& listed) const;

    // Runs `changed` on the main thread whenever the device list changes or the sound
    // server answers again, while this object exists. Installed once; later calls do nothing.
    void listen(std::function<void()> changed);

    // Asks the platform whether Plumo may record. Undecided: access is requested, and
    // `answer` runs later on the main thread with the user's answer, while this object exists.
    MicrophoneAccess checkMicrophone(std::function<void(bool granted)> answer);

  private:
    Scheduler& scheduler_;
    AudioHardware& hardware_;
    MicrophoneAuthorization& microphone_;
    std::unique_ptr<SerialQueue> changeQueue_;  // "com.plumo.audioDeviceChange"
    std::shared_ptr<std::function<void()>> changed_;
    Lifetime<InputDevices> lifetime_{this};
};

}  // namespace plumo

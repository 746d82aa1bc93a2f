#pragma once

#include "core/HotkeyModifier.h"
#include "platform/Observable.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plumo {

class AudioHardware;
class LoginItem;
class UserDefaults;

// The user's preferences. Each setting is a published property loaded once at
// creation and written back to the user defaults on every assignment.
// Main thread only.
class SettingsManager final : public ObservableObject {
    // Declared first: the properties below read the defaults when they are initialised.
    UserDefaults& defaults_;
    AudioHardware& audioHardware_;
    LoginItem& loginItem_;

  public:
    SettingsManager(UserDefaults& defaults, AudioHardware& audioHardware, LoginItem& loginItem);

    Published<std::string> sourceLanguage;
    Published<bool> autoCopyToClipboard;
    Published<bool> muteSystemAudioWhileRecording;
    Published<bool> launchAtLogin;
    Published<HotkeyModifier> hotkeyModifier;
    Published<std::string> selectedInputDeviceUID;

    // Makes the login-item registration follow launchAtLogin.
    void updateLaunchAtLogin();

  private:
    std::string loadSelectedInputDeviceUID();
    void persistSourceLanguage();
    void persistAutoCopyToClipboard();
    void persistMuteSystemAudioWhileRecording();
    void persistLaunchAtLogin();
    void persistHotkeyModifier();
    void persistSelectedInputDeviceUID();
};

}  // namespace plumo

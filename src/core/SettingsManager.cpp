#include "core/SettingsManager.h"

#include "platform/AudioHardware.h"
#include "platform/LoginItem.h"
#include "platform/UserDefaults.h"

namespace plumo {

SettingsManager::SettingsManager(UserDefaults& defaults, AudioHardware& audioHardware, LoginItem& loginItem)
    : defaults_(defaults),
      audioHardware_(audioHardware),
      loginItem_(loginItem),
      sourceLanguage(*this, "en-US", [this] { persistSourceLanguage(); }),
      autoCopyToClipboard(*this, true, [this] { persistAutoCopyToClipboard(); }),
      muteSystemAudioWhileRecording(*this, true, [this] { persistMuteSystemAudioWhileRecording(); }),
      launchAtLogin(*this, false, [this] { persistLaunchAtLogin(); }),
      hotkeyModifier(*this, HotkeyModifier::fn, [this] { persistHotkeyModifier(); }),
      selectedInputDeviceUID(*this, {}, [this] { persistSelectedInputDeviceUID(); }) {}

void SettingsManager::updateLaunchAtLogin() {}
std::vector<std::uint32_t> SettingsManager::inputCapableDevices() { return {}; }
std::optional<std::string> SettingsManager::deviceUID(std::uint32_t) { return {}; }
std::optional<std::string> SettingsManager::builtInInputDeviceUID() { return {}; }
std::optional<std::string> SettingsManager::defaultInputDeviceUID() { return {}; }
void SettingsManager::persistSourceLanguage() {}
void SettingsManager::persistAutoCopyToClipboard() {}
void SettingsManager::persistMuteSystemAudioWhileRecording() {}
void SettingsManager::persistLaunchAtLogin() {}
void SettingsManager::persistHotkeyModifier() {}
void SettingsManager::persistSelectedInputDeviceUID() {}

}  // namespace plumo
